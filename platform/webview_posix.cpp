// Linux: Chromium in app mode, driven over the DevTools protocol on its descriptors 3 and 4
// (NUL-terminated JSON messages). A reader thread takes the answers and notices the end of
// the browser (the pipe closes with it). Development only: the page's navigations stay
// Chromium's own, and the window's state changes are not reported.
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "ombrel/platform/os_error.h"
#include "ombrel/platform/process.h"
#include "ombrel/platform/webview.h"
#include "page_origin.h"

namespace ombrel::platform {
namespace {

using Json = nlohmann::json;
using detail::origin_of;
constexpr auto kAnswerLimit = std::chrono::seconds(5);
// A browser that is just starting answers its first message only once it is up, which on a
// busy machine takes several seconds.
constexpr auto kStartLimit = std::chrono::seconds(30);

class DevtoolsView : public WebView {
  public:
    DevtoolsView(Process process, ProcessPipe to_browser, ProcessPipe from_browser,
                    std::string origin, std::function<void()> on_gone)
        : origin_(std::move(origin)),
          process_(std::move(process)),
          to_browser_(std::move(to_browser)),
          on_gone_(std::move(on_gone)) {
        reader_ = std::thread([this, from = std::move(from_browser)]() mutable { read_loop(from); });
    }

    ~DevtoolsView() override {
        close();
        if (reader_.joinable()) reader_.join();
    }

    bool running() override {
        std::lock_guard lock(mutex_);
        return !gone_;
    }

    Result<void> show() override {
        hidden_ = false;
        return set_state("normal");
    }
    Result<void> hide() override {
        auto r = set_state("minimized");
        if (r) hidden_ = true;
        return r;
    }
    Result<void> minimize() override { return set_state("minimized"); }
    Result<void> unminimize() override { return set_state("normal"); }
    Result<void> focus() override {
        auto target = page_target();
        if (!target) return std::move(target).take_error();
        auto r = call("Target.activateTarget", {{"targetId", *target}});
        if (!r) return std::move(r).take_error();
        return {};
    }
    Result<void> toggle_maximize() override {
        auto state = window_state();
        if (!state) return std::move(state).take_error();
        return set_state(*state == "maximized" ? "normal" : "maximized");
    }
    Result<void> start_dragging() override { return {}; }  // the window manager's title bar moves it
    Result<bool> visible() override {
        if (!running()) return false;
        return !hidden_;
    }
    Result<bool> minimized() override {
        auto state = window_state();
        if (!state) return std::move(state).take_error();
        return *state == "minimized";
    }
    Result<bool> focused() override {
        auto state = window_state();
        if (!state) return std::move(state).take_error();
        return !hidden_ && *state != "minimized";
    }

    void close() override {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            if (gone_) return;
        }
        (void)call("Browser.close", Json::object(), std::chrono::seconds(2));
        if (auto ended = process_.wait_for(std::chrono::seconds(3)); !ended || !*ended) {
            (void)process_.kill();
            (void)process_.wait_for(std::chrono::seconds(3));
        }
    }

    std::uint32_t pid() override { return process_.pid(); }

    // Opens the page in the window that the browser started with: the address travels over
    // the pipe only. Part of the start: the first page needs its renderer started too.
    Result<void> navigate(const std::string& url) {
        auto target = page_target(kStartLimit);
        if (!target) return std::move(target).take_error();
        auto attached = call("Target.attachToTarget", {{"targetId", *target}, {"flatten", true}}, kStartLimit);
        if (!attached) return std::move(attached).take_error();
        std::string session = (*attached).value("sessionId", "");
        auto r = call("Page.navigate", {{"url", url}}, kStartLimit, session);
        if (!r) return std::move(r).take_error();
        (void)call("Target.detachFromTarget", {{"sessionId", session}});
        return {};
    }

  private:
    Result<Json> call(const std::string& method, Json params,
                      std::chrono::milliseconds limit = kAnswerLimit, const std::string& session = {}) {
        std::unique_lock lock(mutex_);
        if (gone_) return make_error("the browser has ended");
        int id = next_id_++;
        Json msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
        if (!session.empty()) msg["sessionId"] = session;
        std::string text = msg.dump() + '\0';
        lock.unlock();
        {
            std::lock_guard write_lock(write_mutex_);
            if (auto w = to_browser_.write_all(text); !w) return std::move(w).take_error();
        }
        lock.lock();
        if (!answered_.wait_for(lock, limit, [&] { return gone_ || answers_.count(id); }))
            return make_error(method + ": no answer from the browser");
        auto it = answers_.find(id);
        if (it == answers_.end()) return make_error("the browser has ended");
        Json answer = std::move(it->second);
        answers_.erase(it);
        if (answer.contains("error")) return make_error(method + ": " + answer["error"].value("message", "failed"));
        return answer.value("result", Json::object());
    }

    void read_loop(ProcessPipe& from) {
        std::string pending;
        char buffer[16384];
        for (;;) {
            auto n = from.read_some(buffer);
            if (!n || *n == 0) break;
            pending.append(buffer, *n);
            std::size_t end;
            while ((end = pending.find('\0')) != std::string::npos) {
                Json msg = Json::parse(pending.substr(0, end), nullptr, false);
                pending.erase(0, end + 1);
                if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer()) continue;
                int id = msg["id"].get<int>();
                std::lock_guard lock(mutex_);
                answers_[id] = std::move(msg);
                answered_.notify_all();
            }
        }
        bool notify;
        {
            std::lock_guard lock(mutex_);
            gone_ = true;
            notify = !closing_;
            answered_.notify_all();
        }
        (void)process_.wait_for(std::chrono::seconds(5));
        if (notify && on_gone_) on_gone_();
    }

    Result<std::string> page_target(std::chrono::milliseconds limit = kAnswerLimit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto targets = call("Target.getTargets", Json::object(), limit);
            if (!targets) return std::move(targets).take_error();
            // The window's page is the one at the page's origin; another page (one the
            // browser opened itself) is taken only when there is no such one.
            std::string any;
            for (const auto& t : (*targets)["targetInfos"]) {
                if (t.value("type", "") != "page") continue;
                if (detail::same_origin(t.value("url", ""), origin_)) return t.value("targetId", "");
                if (any.empty()) any = t.value("targetId", "");
            }
            if (!any.empty()) return any;
            if (std::chrono::steady_clock::now() > deadline) return make_error("the browser shows no page");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    Result<int> window_id() {
        auto target = page_target();
        if (!target) return std::move(target).take_error();
        auto window = call("Browser.getWindowForTarget", {{"targetId", *target}});
        if (!window) return std::move(window).take_error();
        return (*window).value("windowId", 0);
    }

    Result<std::string> window_state() {
        auto id = window_id();
        if (!id) return std::move(id).take_error();
        auto bounds = call("Browser.getWindowBounds", {{"windowId", *id}});
        if (!bounds) return std::move(bounds).take_error();
        return (*bounds)["bounds"].value("windowState", "normal");
    }

    Result<void> set_state(const std::string& state) {
        auto id = window_id();
        if (!id) return std::move(id).take_error();
        auto r = call("Browser.setWindowBounds", {{"windowId", *id}, {"bounds", {{"windowState", state}}}});
        if (!r) return std::move(r).take_error();
        return {};
    }

    std::string origin_;
    Process process_;
    ProcessPipe to_browser_;
    std::function<void()> on_gone_;
    std::mutex write_mutex_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::map<int, Json> answers_;
    int next_id_ = 1;
    bool gone_ = false;
    bool closing_ = false;
    std::atomic<bool> hidden_{false};
    std::thread reader_;
};

}  // namespace

Result<std::filesystem::path> WebView::find_runtime() {
    if (const char* chosen = std::getenv("OMBREL_BROWSER"); chosen && *chosen) return std::filesystem::path(chosen);
    // The distributions put a shell script on the path that runs a dozen small programs
    // (reading /proc/cpuinfo, findmnt, ls, tr...) before it starts the browser: about 70 ms
    // of every show here, since the window's browser is started again on each. The browser
    // program behind it is started directly; the script's own flags don't concern an app
    // window.
    for (const char* program : {"/usr/lib/chromium/chromium", "/usr/lib64/chromium-browser/chromium-browser",
                                "/opt/google/chrome/chrome"})
        if (::access(program, X_OK) == 0) return std::filesystem::path(program);
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"})
        if (auto found = find_program_on_path(name); !found.empty()) return found;
    return make_error("no Chromium browser found (install chromium or set OMBREL_BROWSER)");
}

Result<std::unique_ptr<WebView>> WebView::open(const WebViewOptions& options) {
    auto program = find_runtime();
    if (!program) return std::move(program).take_error();
    std::error_code ec;
    std::filesystem::create_directories(options.data_dir, ec);

    ProcessOptions spawn;
    spawn.program = *program;
    spawn.control_pipes = true;
    spawn.args = {
        // Other users can read a command line on Linux: the window opens at the page's
        // origin, and the address that carries the secret follows over the pipe (an app
        // window keeps a navigation within its origin).
        "--app=" + origin_of(options.url) + "/",
        "--user-data-dir=" + options.data_dir.string(),
        "--remote-debugging-pipe",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        // The page is ours and in the user's language already: no offer to translate it.
        "--disable-features=Translate",
        // The window is made again on every show, so its start is what the user waits for.
        // The network service and the GPU's work run inside the browser's own process: in
        // processes of their own, each was started and waited for before the browser
        // answered its first message and before the page could be drawn, about 300 ms of a
        // start of one second on a four-core machine. Both are configurations Chromium
        // supports (the first is Android's default).
        "--enable-features=NetworkServiceInProcess2",
        "--in-process-gpu",
        "--password-store=basic",
        "--window-size=" + std::to_string(options.width) + "," + std::to_string(options.height),
        "--default-background-color=ff" + options.background,
    };
    // A small /dev/shm (a container's 64 MB) runs out under the browser's shared memory and
    // its pages crash; the distributions' launcher then sends it to /tmp, and so do we.
    if (struct statvfs shm{}; ::statvfs("/dev/shm", &shm) == 0 &&
                              static_cast<double>(shm.f_bavail) * shm.f_frsize < 3.8e9)
        spawn.args.push_back("--disable-dev-shm-usage");
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland)) {
        spawn.args.push_back("--headless");
        spawn.args.push_back("--disable-gpu");
    }
    if (::geteuid() == 0) {
        // Chromium's sandbox refuses root; without the sandbox it shows a bar about an
        // "unsupported command-line flag" over the page unless it runs as a test browser.
        spawn.args.push_back("--no-sandbox");
        spawn.args.push_back("--test-type");
    }
    auto process = Process::spawn(spawn);
    if (!process) return std::move(process).take_error();
    auto to_browser = process->take_control_in();
    auto from_browser = process->take_control_out();
    auto view = std::make_unique<DevtoolsView>(std::move(*process), std::move(*to_browser),
                                               std::move(*from_browser), origin_of(options.url),
                                               options.on_gone);
    if (auto opened = view->navigate(options.url); !opened) return std::move(opened).take_error();
    return std::unique_ptr<WebView>(std::move(view));
}

}  // namespace ombrel::platform
