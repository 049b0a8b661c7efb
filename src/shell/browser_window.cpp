#include "shell/browser_window.h"

#include <utility>

namespace ombrel::shell {

BrowserWindow::BrowserWindow(BrowserWindowOptions options) : options_(std::move(options)) {}

BrowserWindow::~BrowserWindow() {
    std::unique_ptr<platform::Browser> browser;
    {
        std::lock_guard lock(mutex_);
        browser = std::move(browser_);
        handler_ = nullptr;
    }
    if (browser) browser->close();
}

void BrowserWindow::set_page_url(std::string url) {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
}

void BrowserWindow::set_event_handler(WindowEventHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

Result<platform::Browser*> BrowserWindow::running() {
    std::lock_guard lock(mutex_);
    if (!browser_ || !browser_->running()) return make_error("the window is not open");
    return browser_.get();
}

Result<void> BrowserWindow::show() {
    std::unique_lock lock(mutex_);
    if (browser_ && browser_->running()) {
        platform::Browser* browser = browser_.get();
        lock.unlock();
        auto shown = browser->show();
        if (shown) raise(WindowEventKind::Resized);
        return shown;
    }
    if (browser_) ended_.push_back(std::move(browser_));
    platform::BrowserOptions options;
    options.url = url_;
    options.profile_dir = options_.profile_dir;
    options.width = options_.width;
    options.height = options_.height;
    options.background = options_.background;
    // The user closed the browser, or it died: the application decides what follows.
    options.on_gone = [this] {
        raise(WindowEventKind::CloseRequested);
        raise(WindowEventKind::Resized);
    };
    auto launched = platform::Browser::launch(options);
    if (!launched) return std::move(launched).take_error();
    browser_ = std::move(*launched);
    return {};
}

Result<void> BrowserWindow::hide() {
    auto browser = running();
    if (!browser) return {};  // a window that is not open is hidden already
    auto hidden = (*browser)->hide();
    if (hidden) raise(WindowEventKind::Resized);
    return hidden;
}

Result<void> BrowserWindow::minimize() {
    auto browser = running();
    if (!browser) return std::move(browser).take_error();
    return (*browser)->minimize();
}

Result<void> BrowserWindow::unminimize() {
    auto browser = running();
    if (!browser) return std::move(browser).take_error();
    return (*browser)->unminimize();
}

Result<void> BrowserWindow::set_focus() {
    auto browser = running();
    if (!browser) return std::move(browser).take_error();
    return (*browser)->focus();
}

Result<void> BrowserWindow::toggle_maximize() {
    auto browser = running();
    if (!browser) return std::move(browser).take_error();
    return (*browser)->toggle_maximize();
}

Result<void> BrowserWindow::start_dragging() {
    auto browser = running();
    if (!browser) return std::move(browser).take_error();
    return (*browser)->start_dragging();
}

Result<bool> BrowserWindow::is_visible() {
    auto browser = running();
    if (!browser) return false;
    return (*browser)->visible();
}

Result<bool> BrowserWindow::is_minimized() {
    auto browser = running();
    if (!browser) return false;
    return (*browser)->minimized();
}

Result<bool> BrowserWindow::is_focused() {
    auto browser = running();
    if (!browser) return false;
    return (*browser)->focused();
}

std::optional<std::uint32_t> BrowserWindow::browser_pid() {
    std::lock_guard lock(mutex_);
    if (!browser_ || !browser_->running()) return std::nullopt;
    return browser_->pid();
}

void BrowserWindow::page_visibility(bool) {
    raise(WindowEventKind::Resized);
}

void BrowserWindow::raise(WindowEventKind kind) {
    WindowEventHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (!handler) return;
    WindowEvent event{kind};
    handler(event);
}

}  // namespace ombrel::shell
