/*
 * Keeps the count of connected pages and the visibility the page last reported, both under one
 * mutex, and derives visible, minimized and focused from them. Each change of either fires a
 * Resized event.
 */
#include "shell/page_window.h"

namespace ombrel::shell {

void PageWindow::set_event_handler(WindowEventHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

Result<bool> PageWindow::is_visible() {
    std::lock_guard lock(mutex_);
    return pages_ > 0;
}

Result<bool> PageWindow::is_minimized() {
    std::lock_guard lock(mutex_);
    // Minimized means a page is connected but has reported its document hidden.
    return pages_ > 0 && !page_visible_;
}

Result<bool> PageWindow::is_focused() {
    std::lock_guard lock(mutex_);
    return pages_ > 0 && page_visible_;
}

void PageWindow::pages_changed(std::size_t connected) {
    {
        std::lock_guard lock(mutex_);
        pages_ = connected;
        // With no page left, the next page starts out as visible.
        if (connected == 0) page_visible_ = true;
    }
    resized();
}

void PageWindow::page_visibility(bool visible) {
    {
        std::lock_guard lock(mutex_);
        page_visible_ = visible;
    }
    resized();
}

void PageWindow::resized() {
    WindowEventHandler handler;
    {
        std::lock_guard lock(mutex_);
        // The handler is copied and called after the lock is released, so a handler that queries
        // this window does not block on the mutex.
        handler = handler_;
    }
    if (!handler) return;
    WindowEvent event{WindowEventKind::Resized};
    handler(event);
}

}  // namespace ombrel::shell
