#pragma once
// The main window: the page in the system's web view (platform/webview.h).
//
// Hidden means gone: a few seconds after the window was hidden, its web view is closed and
// every process of its browser ends; the next show makes it again, and the page, loaded
// anew, asks for the state again. A web view that ended by itself (Linux: the user closed
// the browser) reports CloseRequested; the client goes on running either way.
//
// Showing, hiding and every other action on the window run in order on a thread of the
// window's own, so that making a web view (up to seconds) never holds up the caller; the
// actions return at once and their failures go to the log. Queries answer at once. When no
// web view can be made (no runtime, or it failed to start), the page opens in the default
// browser instead and the owner is told why.
//
// Events are raised on the window's thread, one at a time.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ombrel/platform/webview.h"
#include "shell/window.h"

namespace ombrel::shell {

struct BrowserWindowOptions {
    // The web view's user-data folder, title, sizes and colour; its address and callbacks are
    // the window's own.
    platform::WebViewOptions view;
    // How long the window stays hidden before its web view is closed.
    std::chrono::milliseconds hidden_grace = std::chrono::seconds(3);
    // Opens an address outside the window: a link the page tried to follow in it, or the
    // page itself when no web view can be made.
    std::function<void(const std::string& url)> open_external;
    // No web view could be made, for this reason; the page went to open_external.
    std::function<void(const std::string& reason)> unavailable;
    // The window's lines for the log (never the page's address).
    std::function<void(const std::string& line)> log;
};

class BrowserWindow : public Window {
  public:
    explicit BrowserWindow(BrowserWindowOptions options);
    ~BrowserWindow() override;

    // The page's URL; set before the first show.
    void set_page_url(std::string url);

    void set_event_handler(WindowEventHandler handler) override;
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> minimize() override;
    Result<void> unminimize() override;
    Result<void> set_focus() override;
    Result<void> toggle_maximize() override;
    Result<void> start_dragging() override;
    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<bool> is_focused() override;
    void page_visibility(bool visible) override;

    // The running browser's main process id, for diagnostics and tests.
    std::optional<std::uint32_t> browser_pid();

  private:
    using View = std::shared_ptr<platform::WebView>;

    // Queues an action on the window's thread.
    void post(std::function<void()> job);
    // Queues an action on the web view once there is one, or will be (a show is on its way);
    // an error when the window is not open.
    Result<void> act(std::function<Result<void>(platform::WebView&)> action, const char* what);
    View current();
    void run();
    // The window's thread: makes the web view when there is none; on failure, opens the page
    // outside and returns null.
    View ensure_view();
    void view_gone(platform::WebView* gone);
    void raise(WindowEventKind kind);
    void log(const std::string& line);

    BrowserWindowOptions options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string url_;
    WindowEventHandler handler_;
    View view_;
    bool wanted_visible_ = false;
    // When a hidden window's web view is to be closed.
    std::optional<std::chrono::steady_clock::time_point> close_at_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ombrel::shell
