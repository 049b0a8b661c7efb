// The main window's events and the tray: what the page is told about visibility, closing to
// the tray, the window's end while another thread uses it, and the tray's items and clicks.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "app/notify.h"
#include "app/window_handlers.h"
#include "shell/page_window.h"
#include "shell/window.h"
#include "support/app_harness.h"
#include "support/sandbox.h"

namespace ombrel::app {
namespace {

class WindowHandlers : public testing::Test {
  protected:
    test::Sandbox sandbox;

    // The page-only window, with the handler registered as the entry does.
    static shell::Window* build(test::AppHarness& h) {
        shell::Window* window = nullptr;
        h.on_main([&] {
            h.app().on_window_event(
                [](App& app, shell::Window& w, shell::WindowEvent& e) { on_window_event(app, w, e); });
            window = *h.app().build_window(WindowConfig{});
        });
        return window;
    }
    static std::vector<json::Value> visibility(test::AppHarness& h) {
        return h.page().payloads("app-visibility");
    }
};

TEST_F(WindowHandlers, VisibilityFollowsTheWindow) {
    test::AppHarness h(sandbox.path());
    shell::Window* window = build(h);
    window->pages_changed(1);          // shown
    window->page_visibility(false);    // minimised
    window->page_visibility(true);     // restored
    window->page_visibility(true);     // a resize of a visible window: true again
    window->pages_changed(0);          // hidden
    EXPECT_EQ(visibility(h), (std::vector<json::Value>{true, false, true, true, false}));
}

TEST_F(WindowHandlers, CloseHidesToTheTrayOnlyWhenAskedTo) {
    for (bool to_tray : {true, false}) {
        SCOPED_TRACE(to_tray);
        test::Sandbox data;
        test::AppHarnessOptions options;
        options.settings.close_to_tray = to_tray;
        test::AppHarness h(data.path(), options);
        shell::Window* window = build(h);
        shell::WindowEvent close{shell::WindowEventKind::CloseRequested};
        h.on_main([&] { on_window_event(h.app(), *window, close); });
        EXPECT_EQ(close.prevent_close, to_tray);
        EXPECT_EQ(visibility(h), to_tray ? std::vector<json::Value>{false} : std::vector<json::Value>{});
        EXPECT_TRUE(h.exit_requests().empty());
    }
}

TEST_F(WindowHandlers, ShowAndHideTellThePageEvenWithoutAWindow) {
    test::AppHarness h(sandbox.path());
    show_main_window(h.app());
    hide_main_window(h.app());
    on_second_instance(h.app(), {"ombrel", "--minimized", "x"}, "/tmp");
    EXPECT_EQ(visibility(h), (std::vector<json::Value>{true, false, true}));
    shell::Window* found = nullptr;
    with_main_window(h.app(), [&](shell::Window* window) { found = window; });
    EXPECT_EQ(found, nullptr);
    shell::Window* built = build(h);
    with_main_window(h.app(), [&](shell::Window* window) { found = window; });
    EXPECT_EQ(found, built);
}

// A window that holds in the first of hide and is_visible it gets until it is destroyed, or
// for half a second; the calls and the destruction are recorded in order. A use that the
// destruction does not wait for records its end after "destroyed".
class HoldingWindow : public shell::PageWindow {
  public:
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> events;

        void add(std::string event) {
            {
                std::lock_guard lock(mutex);
                events.push_back(std::move(event));
            }
            changed.notify_all();
        }
        bool wait_for(const std::string& event, std::chrono::milliseconds limit) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, limit, [&] {
                return std::find(events.begin(), events.end(), event) != events.end();
            });
        }
        std::vector<std::string> all() {
            std::lock_guard lock(mutex);
            return events;
        }
    };

    explicit HoldingWindow(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    ~HoldingWindow() override { record_->add("destroyed"); }
    Result<void> hide() override {
        hold("hide");
        return {};
    }
    Result<bool> is_visible() override {
        hold("is_visible");
        return false;
    }

  private:
    // Nothing of the window is touched after the wait: it may be gone by then.
    void hold(const std::string& call) {
        std::shared_ptr<Record> record = record_;
        record->add(call);
        (void)record->wait_for("destroyed", std::chrono::milliseconds(500));
        record->add(call + " returns");
    }

    std::shared_ptr<Record> record_;
};

// Closing to the tray and a notification use the window on a pool thread while the exit may
// be ending the shell: the window is destroyed only once that use has returned.
TEST_F(WindowHandlers, TheShellsEndWaitsForTheWindowInUse) {
    struct Case {
        const char* name;
        std::function<void(test::AppHarness&)> use;
        std::string call;
    };
    const Case cases[] = {
        {"closed to the tray", [](test::AppHarness& h) { (void)h.call("window_close"); }, "hide"},
        {"a notification", [](test::AppHarness& h) { notify(h.app(), state::notice::Expired{}); }, "is_visible"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Sandbox data;
        test::AppHarnessOptions options;
        options.settings.close_to_tray = true;
        options.settings.notifications = true;
        test::AppHarness h(data.path(), options);
        auto record = std::make_shared<HoldingWindow::Record>();
        h.on_main([&] { ASSERT_TRUE(h.app().add_window("main", std::make_unique<HoldingWindow>(record))); });
        std::thread user([&] { c.use(h); });
        const bool in_use = record->wait_for(c.call, std::chrono::seconds(10));
        h.app().shut_down();
        user.join();
        ASSERT_TRUE(in_use);
        EXPECT_EQ(record->all(), (std::vector<std::string>{c.call, c.call + " returns", "destroyed"}));
    }
}

class TrayHandlersOnDesktop : public WindowHandlers {};

TEST_F(TrayHandlersOnDesktop, ItemsAndClicks) {
    test::AppHarnessOptions options;
    options.tray = true;
    test::AppHarness h(sandbox.path(), options);
    auto tray = h.app().tray_by_id("main");
    ASSERT_TRUE(tray);
    // Clicks are handled on the main loop; the tray's record of what it showed is the same
    // on both systems, so the page's events tell what ran.
    using platform::TrayButtonState;
    using platform::TrayMouseButton;
    h.on_main([&] {
        on_tray_icon_event(h.app(), {TrayMouseButton::right, TrayButtonState::up, false});
        on_tray_icon_event(h.app(), {TrayMouseButton::left, TrayButtonState::down, false});
        on_tray_icon_event(h.app(), {TrayMouseButton::left, TrayButtonState::up, true});
        on_tray_menu_event(h.app(), "unknown");
        on_tray_menu_event(h.app(), "Show");
    });
    EXPECT_TRUE(visibility(h).empty());
    h.on_main([&] { on_tray_icon_event(h.app(), {TrayMouseButton::left, TrayButtonState::up, false}); });
    h.on_main([&] { on_tray_menu_event(h.app(), "show"); });
    EXPECT_EQ(visibility(h), (std::vector<json::Value>{true, true}));

    // "quit" disconnects first (nothing is connected: the record stays off), off the main
    // thread, then asks the application to end with 0.
    h.on_main([&] { on_tray_menu_event(h.app(), "quit"); });
    EXPECT_TRUE(test::wait_for([&] { return h.exit_requests() == std::vector<int>{0}; }));
    EXPECT_EQ(h.state().with_lock([](state::StateInner& inner) { return inner.status; }),
              state::Status::Off);
}

}  // namespace
}  // namespace ombrel::app
