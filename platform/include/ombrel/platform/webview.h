#pragma once
// The page in a window of the system's web view, started and owned by this process.
//
// Windows: a top-level window of our own without the system's caption and border (the page
// draws its own title bar), with the DWM shadow, resize edges, a minimum size and per-monitor
// DPI awareness, around the Microsoft Edge WebView2 runtime (webview2_win.h): the browser's
// own surfaces are off (context menu, developer tools, status bar, its accelerator keys, zoom,
// pinch and swipe navigation). The window lives on a thread of its own, with its message
// loop; a runtime process that dies is started again and the page loaded anew.
//
// Linux (development only): Chromium in app mode (the program in $OMBREL_BROWSER, else
// "chromium" on the PATH), driven over the DevTools protocol on its descriptors 3 and 4
// (--remote-debugging-pipe; no debugging port is opened); without a display it runs headless.
// Other users can read a command line on Linux, so the page's address (it carries the secret)
// goes over the pipe, never on the command line. The protocol cannot hide a window: hide()
// minimises it and counts it as hidden until it is shown.
//
// Every operation may be called from any thread and waits at most a few seconds; errors are
// texts. Callbacks run on a thread of the view's own: they may call the view's operations but
// must not wait for anything that itself waits for the view.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ombrel/common/result.h"

namespace ombrel::platform {

struct WebViewOptions {
    std::string url;                    // the page; the secret inside is never logged
    std::filesystem::path data_dir;     // the web view's own user-data folder
    std::string title = "Ombrel";
    int width = 1120, height = 720;     // inner size, logical pixels
    int min_width = 420, min_height = 600;
    std::string background = "0A0B11";  // RGB in hexadecimal, shown before the page paints
    // The window was shown, hidden, minimised, restored or resized.
    std::function<void()> on_changed;
    // The user asked to close the window (Windows: its system menu, Alt+F4, the taskbar). The
    // window stays as it is; the owner decides.
    std::function<void()> on_close_requested;
    // The view ended by itself and does not come back (Linux: the user closed the browser, or
    // it died). Not called after close().
    std::function<void()> on_gone;
    // The page tried to leave its origin, or to open a window: the address, which the view
    // did not open.
    std::function<void(const std::string& url)> on_leave_page;
    // What the view wants known, for the log; never the page's address.
    std::function<void(const std::string& line)> log;
};

class WebView {
  public:
    // Windows: the runtime library (EmbeddedBrowserWebView.dll) that the public loader would
    // use (webview2::find_runtime_library). Linux: the Chromium program. An error names what
    // is missing.
    static Result<std::filesystem::path> find_runtime();
    // Creates the window with the page loading in it. Windows: hidden until show(); returns
    // once the runtime has made its view (or failed to). Linux: Chromium opens its window
    // shown, centred where the window manager places it.
    static Result<std::unique_ptr<WebView>> open(const WebViewOptions& options);

    virtual ~WebView() = default;  // closes the view when it is still open

    virtual bool running() = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> minimize() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> focus() = 0;
    virtual Result<void> toggle_maximize() = 0;
    // Begins moving the window with the mouse, as a press on a title bar does.
    virtual Result<void> start_dragging() = 0;
    virtual Result<bool> visible() = 0;
    virtual Result<bool> minimized() = 0;
    virtual Result<bool> focused() = 0;
    // Ends the view and every process of its browser, without calling on_gone.
    virtual void close() = 0;
    // The browser's main process, 0 when there is none.
    virtual std::uint32_t pid() = 0;
};

}  // namespace ombrel::platform
