// The window on Linux: Chromium over its DevTools pipe, showing the real page transport.
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>

#include "shell/browser_window.h"
#include "shell/page_server.h"
#include "support/async.h"
#include "support/sandbox.h"

namespace ombrel::shell {
namespace {

// A failed window operation with its error text.
::testing::AssertionResult done(const Result<void>& r) {
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.error();
}

class BrowserWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!platform::Browser::find_program()) GTEST_SKIP() << "no Chromium on this machine";
        PageServerOptions options;
        options.assets = page_assets();
        options.main = main.executor();
        options.window = &window;
        options.log = [this](std::string line) {
            std::lock_guard lock(mutex);
            log.push_back(std::move(line));
        };
        auto started = PageServer::start(io.executor(), std::move(options));
        ASSERT_TRUE(started) << started.error();
        server = *started;
        window.set_page_url(server->page_url());
        window.set_event_handler([this](WindowEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e.kind);
            if (e.kind == WindowEventKind::CloseRequested) e.prevent_close = true;
        });
    }
    void TearDown() override {
        if (server) server->stop();
    }
    std::size_t closes() {
        std::lock_guard lock(mutex);
        return std::count(events.begin(), events.end(), WindowEventKind::CloseRequested);
    }

    test::Sandbox box;
    test::IoThreads io{2};
    test::IoThreads main{1};
    BrowserWindow window{BrowserWindowOptions{box.path() / "browser"}};
    std::shared_ptr<PageServer> server;
    std::mutex mutex;
    std::vector<WindowEventKind> events;
    std::vector<std::string> log;
};

TEST_F(BrowserWindowTest, ShowsHidesMinimisesAndSurvivesTheBrowserEnding) {
    ASSERT_TRUE(done(window.show()));
    // The page loads and its host script connects.
    ASSERT_TRUE(test::wait_for([&] { return server->pages() == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(*window.is_visible());

    ASSERT_TRUE(done(window.minimize()));
    EXPECT_TRUE(test::wait_for([&] { return window.is_minimized().value_or(false); }));
    ASSERT_TRUE(done(window.unminimize()));
    EXPECT_TRUE(test::wait_for([&] { return !window.is_minimized().value_or(true); }));
    ASSERT_TRUE(done(window.hide()));
    EXPECT_FALSE(*window.is_visible());
    ASSERT_TRUE(done(window.show()));
    EXPECT_TRUE(*window.is_visible());
    ASSERT_TRUE(done(window.set_focus()));

    // The user closes the browser: the window reports it, the program goes on.
    auto pid = window.browser_pid();
    ASSERT_TRUE(pid);
    ::kill(static_cast<pid_t>(*pid), SIGTERM);
    ASSERT_TRUE(test::wait_for([&] { return closes() == 1; }, std::chrono::seconds(15)));
    EXPECT_FALSE(*window.is_visible());
    ASSERT_TRUE(test::wait_for([&] { return server->pages() == 0; }));
    EXPECT_FALSE(window.minimize());  // no window to act on

    // The next show starts it again; a browser killed outright is noticed the same way.
    ASSERT_TRUE(done(window.show()));
    ASSERT_TRUE(test::wait_for([&] { return server->pages() == 1; }, std::chrono::seconds(30)));
    auto second = window.browser_pid();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *pid);
    ::kill(static_cast<pid_t>(*second), SIGKILL);
    ASSERT_TRUE(test::wait_for([&] { return closes() == 2; }, std::chrono::seconds(15)));

    std::lock_guard lock(mutex);
    for (const auto& line : log) EXPECT_EQ(line.find("error"), std::string::npos) << line;
}

}  // namespace
}  // namespace ombrel::shell
