#pragma once
// The main window, the same interface over the web view's window and the page-only mode. Every
// operation may be called from any thread; failures come back as text and callers may drop
// them.

#include <functional>

#include "ombrel/common/result.h"

namespace ombrel::shell {

// What the window reports to the application.
enum class WindowEventKind {
    // The window's visibility may have changed: shown, hidden, minimised or restored (also
    // a page that connected, disconnected or changed its own visibility).
    Resized,
    // The user closed the window (Windows: asked its window to close; Linux: closed the
    // browser, which is gone already). A handler that prevents the close keeps the program
    // running (the next show brings the window back), otherwise the application is asked to
    // exit.
    CloseRequested,
};

struct WindowEvent {
    WindowEventKind kind;
    bool prevent_close = false;  // set by the handler of CloseRequested
};

using WindowEventHandler = std::function<void(WindowEvent&)>;

class Window {
  public:
    virtual ~Window() = default;

    // The handler of the window's events; set once, before the window is shown. It runs on
    // the thread that noticed the event.
    virtual void set_event_handler(WindowEventHandler handler) = 0;

    // Shows the window, starting it when it is not running (a browser that was closed or
    // died comes back here).
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> minimize() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> toggle_maximize() = 0;
    // Begins moving the window with the mouse, as a press on a title bar does.
    virtual Result<void> start_dragging() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_focused() = 0;

    // What the page transport tells the window: how many pages are connected, and whether
    // the page reports its document as visible.
    virtual void pages_changed(std::size_t connected) {}
    virtual void page_visibility(bool visible) {}
};

}  // namespace ombrel::shell
