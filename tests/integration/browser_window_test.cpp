// The window on Linux: Chromium over its DevTools pipe, showing the real page transport.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>

#include "shell/browser_window.h"
#include "shell/page_server.h"
#include "support/async.h"
#include "support/sandbox.h"

namespace ombrel::shell {
namespace {

using namespace std::chrono_literals;

// A browser's start and its page's first load: about a second on idle cores, many times that
// on a machine whose every core is busy with other browsers and builds.
constexpr auto kPageStart = 60s;

// The processes whose command line names the folder: the browser and every helper of it.
std::vector<int> processes_naming(const std::filesystem::path& folder) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string line = test::read_whole_file(entry.path() / "cmdline").value_or("");
        if (line.find(folder.string()) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

class BrowserWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!platform::WebView::find_runtime()) GTEST_SKIP() << "no Chromium on this machine";
        std::ifstream in(test::fixtures_dir() / "snapshots" / "subscription_idle.json");
        snapshot = json::Value::parse(in);
        PageServerOptions options;
        options.assets = page_assets();
        options.main = main.executor();
        options.window = window.get();
        options.dispatch = [this](Invocation& call) {
            if (call.name != "get_state") return false;
            {
                std::lock_guard lock(mutex);
                ++snapshots;
            }
            call.reply.resolve(snapshot);
            return true;
        };
        options.log = [this](std::string line) {
            std::lock_guard lock(mutex);
            log.push_back(std::move(line));
        };
        auto started = PageServer::start(io.executor(), std::move(options));
        ASSERT_TRUE(started) << started.error();
        server = *started;
        window->set_page_url(server->page_url());
        window->set_event_handler([this](WindowEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e.kind);
            if (e.kind == WindowEventKind::CloseRequested) e.prevent_close = true;
        });
    }
    void TearDown() override {
        if (server) server->set_window(nullptr);
        window.reset();
        if (server) server->stop();
    }
    std::size_t closes() {
        std::lock_guard lock(mutex);
        return std::count(events.begin(), events.end(), WindowEventKind::CloseRequested);
    }
    // What the window logged, for a failure's message: a start that failed says why there.
    std::string logged() {
        std::lock_guard lock(mutex);
        std::string text;
        for (const auto& line : log) text += line + "\n";
        for (const auto& url : opened) text += "opened outside: " + url + "\n";
        return text;
    }
    int snapshots_asked() {
        std::lock_guard lock(mutex);
        return snapshots;
    }
    std::optional<std::uint32_t> running_browser() {
        std::optional<std::uint32_t> pid;
        test::wait_for([&] { return (pid = window->browser_pid()).has_value(); }, kPageStart);
        return pid;
    }

    test::Sandbox box;
    test::IoThreads io{2};
    test::IoThreads main{1};
    std::vector<std::string> opened;
    std::unique_ptr<BrowserWindow> window = std::make_unique<BrowserWindow>([this] {
        BrowserWindowOptions o;
        o.view.data_dir = box.path() / "webview";
        o.hidden_grace = 300ms;
        o.open_external = [this](const std::string& url) {
            std::lock_guard lock(mutex);
            opened.push_back(url);
        };
        return o;
    }());
    std::shared_ptr<PageServer> server;
    json::Value snapshot;
    std::mutex mutex;
    std::vector<WindowEventKind> events;
    std::vector<std::string> log;
    int snapshots = 0;
};

TEST_F(BrowserWindowTest, ShowsMinimisesAndSurvivesTheBrowserEnding) {
    ASSERT_TRUE(window->show());
    // The page loads and its host script connects.
    ASSERT_TRUE(test::wait_for([&] { return server->pages() == 1; }, kPageStart)) << logged();
    EXPECT_TRUE(test::wait_for([&] { return window->is_visible().value_or(false); }));

    ASSERT_TRUE(window->minimize());
    EXPECT_TRUE(test::wait_for([&] { return window->is_minimized().value_or(false); }));
    ASSERT_TRUE(window->unminimize());
    EXPECT_TRUE(test::wait_for([&] { return !window->is_minimized().value_or(true); }));
    ASSERT_TRUE(window->set_focus());

    // The user closes the browser: the window reports it, the program goes on.
    auto pid = running_browser();
    ASSERT_TRUE(pid);
    ::kill(static_cast<pid_t>(*pid), SIGTERM);
    ASSERT_TRUE(test::wait_for([&] { return closes() == 1; }, 15s));
    EXPECT_FALSE(*window->is_visible());
    ASSERT_TRUE(test::wait_for([&] { return server->pages() == 0; }));
    EXPECT_FALSE(window->minimize());  // no window to act on

    // The next show starts it again; a browser killed outright is noticed the same way.
    ASSERT_TRUE(window->show());
    ASSERT_TRUE(test::wait_for([&] { return server->pages() == 1; }, kPageStart)) << logged();
    auto second = running_browser();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *pid);
    ::kill(static_cast<pid_t>(*second), SIGKILL);
    ASSERT_TRUE(test::wait_for([&] { return closes() == 2; }, 15s));

    std::lock_guard lock(mutex);
    for (const auto& line : log) EXPECT_EQ(line.find("error"), std::string::npos) << line;
}

TEST_F(BrowserWindowTest, HiddenMeansNoBrowserAndAShowPaintsTheSameStateAgain) {
    ASSERT_TRUE(window->show());
    ASSERT_TRUE(test::wait_for([&] { return snapshots_asked() == 1; }, kPageStart)) << logged();
    auto pid = running_browser();
    ASSERT_TRUE(pid);
    ASSERT_FALSE(processes_naming(box.path()).empty());

    // Closed to the tray: within the grace time every process of the browser has ended.
    ASSERT_TRUE(window->hide());
    EXPECT_FALSE(*window->is_visible());
    EXPECT_TRUE(test::wait_for([&] { return !test::process_alive(*pid); }, 15s));
    EXPECT_TRUE(test::wait_for([&] { return processes_naming(box.path()).empty(); }, 15s))
        << "left running: " << processes_naming(box.path()).size();
    EXPECT_TRUE(test::wait_for([&] { return server->pages() == 0; }));
    EXPECT_EQ(closes(), 0u);  // gone by the client's doing: nothing for the user to decide

    // From the tray: a new browser, whose page asks for the state and is given the same one.
    ASSERT_TRUE(window->show());
    ASSERT_TRUE(test::wait_for([&] { return snapshots_asked() == 2; }, kPageStart)) << logged();
    EXPECT_TRUE(test::wait_for([&] { return window->is_visible().value_or(false); }));
    auto again = running_browser();
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *pid);

    // A show within the grace time keeps the browser it has.
    ASSERT_TRUE(window->hide());
    ASSERT_TRUE(window->show());
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(window->browser_pid(), again);
    EXPECT_EQ(snapshots_asked(), 2);
}

}  // namespace
}  // namespace ombrel::shell
