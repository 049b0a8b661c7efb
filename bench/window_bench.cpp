// The window on Linux, with Chromium (headless here): hidden means gone.
//
// - BM_TrayMemory: the client's resident memory in the tray together with every process it
//   has started (goal: at most 30 MB). The real client shows its window, the user closes it
//   (the browser ends: the client keeps running in the tray), then it idles.
// - BM_WindowShowToPainted: a show from the tray until the page is painted again (goal: at
//   most 1 s): the window, its browser gone, is shown; it counts as painted when the new
//   page's first snapshot is answered, which it renders at once.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/browser_window.h"
#include "shell/page_server.h"
#include "support/async.h"
#include "support/client_process.h"
#include "support/sandbox.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// Every process below `root`, from /proc.
std::vector<int> descendants(int root) {
    std::multimap<int, int> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "pid (comm) state ppid ...": the name may hold blanks and brackets.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state != 'Z')
            children.emplace(ppid, std::stoi(name));
    }
    std::vector<int> out, queue{root};
    while (!queue.empty()) {
        int pid = queue.back();
        queue.pop_back();
        auto [from, to] = children.equal_range(pid);
        for (auto it = from; it != to; ++it) {
            out.push_back(it->second);
            queue.push_back(it->second);
        }
    }
    return out;
}

double resident_bytes(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
    return 0;
}

void BM_TrayMemory(benchmark::State& state) {
    if (!platform::WebView::find_runtime()) {
        state.SkipWithError("no Chromium on this machine");
        return;
    }
    for (auto _ : state) {
        test::Sandbox sandbox;
        test::ClientProcessOptions options;
        options.home = sandbox / "home";
        options.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
        options.window = true;
        test::ClientProcess client(options);
        const int pid = static_cast<int>(client.pid());
        // The window shows the page; then the user closes it, and it goes to the tray.
        std::vector<int> browser;
        if (!test::wait_for([&] { return !(browser = descendants(pid)).empty(); }, 30s)) {
            state.SkipWithError("the client showed no window");
            break;
        }
        std::this_thread::sleep_for(3s);
        for (int p : descendants(pid)) ::kill(p, SIGTERM);
        if (!test::wait_for([&] { return descendants(pid).empty(); }, 15s)) {
            state.SkipWithError("the browser stayed after the window was closed");
            break;
        }
        std::this_thread::sleep_for(3s);  // idle in the tray
        double bytes = resident_bytes(pid);
        auto left = descendants(pid);
        for (int p : left) bytes += resident_bytes(p);
        state.counters["rss_MB"] = bytes / (1024.0 * 1024.0);
        state.counters["browser_processes"] = static_cast<double>(left.size());
    }
}
BENCHMARK(BM_TrayMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_WindowShowToPainted(benchmark::State& state) {
    if (!platform::WebView::find_runtime()) {
        state.SkipWithError("no Chromium on this machine");
        return;
    }
    test::ScopedEnv x11("DISPLAY", std::nullopt), wayland("WAYLAND_DISPLAY", std::nullopt);
    test::Sandbox sandbox;
    std::ifstream in(test::fixtures_dir() / "snapshots" / "subscription_idle.json");
    const json::Value snapshot = json::Value::parse(in);
    std::mutex mutex;
    int painted = 0;

    shell::BrowserWindowOptions options;
    options.view.data_dir = sandbox / "webview";
    options.hidden_grace = 100ms;
    shell::BrowserWindow window(options);
    test::IoThreads io{2}, main{1};
    shell::PageServerOptions page;
    page.assets = shell::page_assets();
    page.main = main.executor();
    page.window = &window;
    page.dispatch = [&](shell::Invocation& call) {
        if (call.name != "get_state") return false;
        call.reply.resolve(snapshot);
        std::lock_guard lock(mutex);
        ++painted;
        return true;
    };
    auto server = shell::PageServer::start(io.executor(), std::move(page));
    if (!server) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    window.set_page_url((*server)->page_url());
    auto paints = [&] {
        std::lock_guard lock(mutex);
        return painted;
    };

    for (auto _ : state) {
        // In the tray: hidden, and its browser gone. The window lets go of its browser as it
        // starts closing it, and a show meanwhile waits for the browser to end (a new one on
        // the same profile would hand its page over to the old one and exit): the time a
        // browser takes to end belongs to the hide, so the show is timed once it has ended.
        (void)window.hide();
        if (!test::wait_for([&] { return !window.browser_pid() && descendants(::getpid()).empty(); },
                            15s)) {
            state.SkipWithError("the browser stayed while hidden");
            break;
        }
        const int before = paints();
        auto start = std::chrono::steady_clock::now();
        (void)window.show();
        if (!test::wait_for([&] { return paints() > before; }, 30s)) {
            state.SkipWithError("the page was not painted");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    (*server)->set_window(nullptr);
    (*server)->stop();
}
BENCHMARK(BM_WindowShowToPainted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace ombrel
