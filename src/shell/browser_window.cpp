/*
 * Runs one worker thread that takes queued jobs from jobs_ in order and, while close_at_ is set,
 * also wakes at that time to close the web view of a hidden window. Public actions update
 * wanted_visible_ and close_at_ under mutex_ and post jobs; those jobs get the shared web view
 * through ensure_view or current and act on it outside the lock. Callbacks that arrive on the web
 * view's own thread are turned into posted jobs, so every raise happens on the worker thread. The
 * destructor stops and joins that thread before it closes the view.
 */
#include "shell/browser_window.h"

#include <utility>

namespace ombrel::shell {

BrowserWindow::BrowserWindow(BrowserWindowOptions options) : options_(std::move(options)) {
    thread_ = std::thread([this] { run(); });
}

BrowserWindow::~BrowserWindow() {
    View view;
    {
        std::lock_guard lock(mutex_);
        // stopping_ makes post drop new jobs and makes run return with queued jobs left undone;
        // clearing handler_ keeps events from reaching the owner during teardown.
        stopping_ = true;
        handler_ = nullptr;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(mutex_);
        // Taken only after the join, so no job on the window's thread can still be acting on the
        // view when it is closed.
        view = std::move(view_);
    }
    if (view) view->close();
}

void BrowserWindow::set_page_url(std::string url) {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
}

void BrowserWindow::set_event_handler(WindowEventHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void BrowserWindow::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        // Callbacks from the view may still arrive during destruction; their jobs are dropped
        // here.
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

BrowserWindow::View BrowserWindow::current() {
    std::lock_guard lock(mutex_);
    return view_;
}

Result<void> BrowserWindow::show() {
    {
        std::lock_guard lock(mutex_);
        wanted_visible_ = true;
        // Cancels a pending timed close, so a show within the grace period reuses the existing
        // view.
        close_at_.reset();
    }
    post([this] {
        View view = ensure_view();
        if (!view) return;
        // Out of the taskbar, shown, in front: each step's failure leaves the next to try.
        for (auto step : {&platform::WebView::unminimize, &platform::WebView::show, &platform::WebView::focus})
            if (auto done = ((*view).*step)(); !done) log("show: " + done.error());
        raise(WindowEventKind::Resized);
    });
    return {};
}

Result<void> BrowserWindow::hide() {
    {
        std::lock_guard lock(mutex_);
        wanted_visible_ = false;
        // With hidden_grace at 3 s, a hide at time t sets the close for t + 3 s; run wakes then
        // and closes the view unless a show came in between.
        close_at_ = std::chrono::steady_clock::now() + options_.hidden_grace;
    }
    post([this] {
        if (View view = current()) {
            if (auto done = view->hide(); !done) log("hide: " + done.error());
        }
        raise(WindowEventKind::Resized);
    });
    return {};
}

Result<void> BrowserWindow::act(std::function<Result<void>(platform::WebView&)> action, const char* what) {
    {
        std::lock_guard lock(mutex_);
        // Accepted when a view exists or a show is on its way; if the view is gone by the time the
        // job runs, the job does nothing.
        if (!view_ && !wanted_visible_) return make_error("the window is not open");
    }
    post([this, action = std::move(action), what] {
        View view = current();
        if (!view) return;
        if (auto done = action(*view); !done) log(std::string(what) + ": " + done.error());
    });
    return {};
}

Result<void> BrowserWindow::minimize() {
    return act([](platform::WebView& v) { return v.minimize(); }, "minimise");
}

Result<void> BrowserWindow::unminimize() {
    return act([](platform::WebView& v) { return v.unminimize(); }, "unminimise");
}

Result<void> BrowserWindow::set_focus() {
    return act([](platform::WebView& v) { return v.focus(); }, "focus");
}

Result<void> BrowserWindow::toggle_maximize() {
    return act([](platform::WebView& v) { return v.toggle_maximize(); }, "maximise");
}

Result<void> BrowserWindow::start_dragging() {
    return act([](platform::WebView& v) { return v.start_dragging(); }, "drag");
}

Result<bool> BrowserWindow::is_visible() {
    View view;
    {
        std::lock_guard lock(mutex_);
        // A hide answers false at once, even before its job has hidden the view.
        if (!wanted_visible_) return false;
        view = view_;
    }
    if (!view) return false;
    return view->visible();
}

Result<bool> BrowserWindow::is_minimized() {
    View view = current();
    if (!view) return false;
    return view->minimized();
}

Result<bool> BrowserWindow::is_focused() {
    View view = current();
    if (!view) return false;
    return view->focused();
}

std::optional<std::uint32_t> BrowserWindow::browser_pid() {
    View view = current();
    if (!view || !view->running()) return std::nullopt;
    std::uint32_t pid = view->pid();
    // A pid of 0 counts as no process.
    if (!pid) return std::nullopt;
    return pid;
}

void BrowserWindow::page_visibility(bool) {
    // The flag is not used; the Resized event only prompts the owner to read the state again.
    post([this] { raise(WindowEventKind::Resized); });
}

BrowserWindow::View BrowserWindow::ensure_view() {
    std::string url;
    {
        std::lock_guard lock(mutex_);
        // A view that stopped running is replaced by a new one opened at the current url_.
        if (view_ && view_->running()) return view_;
        url = url_;
    }
    platform::WebViewOptions options = options_.view;
    options.url = url;
    // The view's callbacks come on its own thread: the work is queued here, never done there.
    options.on_changed = [this] { post([this] { raise(WindowEventKind::Resized); }); };
    options.on_close_requested = [this] { post([this] { raise(WindowEventKind::CloseRequested); }); };
    // The view's end is reported on its own thread, maybe before open has returned here: the
    // made view is handed over under the lock, and read by a job on the window's thread,
    // which runs after this one.
    auto made = std::make_shared<platform::WebView*>(nullptr);
    options.on_gone = [this, made] {
        post([this, made] {
            platform::WebView* gone;
            {
                std::lock_guard lock(mutex_);
                gone = *made;
            }
            view_gone(gone);
        });
    };
    options.on_leave_page = [this](const std::string& address) {
        post([this, address] {
            if (options_.open_external) options_.open_external(address);
        });
    };
    options.log = [this](const std::string& line) { log(line); };

    auto opened = platform::WebView::open(options);
    if (!opened) {
        {
            std::lock_guard lock(mutex_);
            // Cleared so that is_visible answers false and act refuses until the next show.
            wanted_visible_ = false;
        }
        log("no window: " + opened.error() + "; the page opens in the default browser");
        if (options_.unavailable) options_.unavailable(opened.error());
        if (options_.open_external) options_.open_external(url);
        raise(WindowEventKind::Resized);
        return nullptr;
    }
    View view(std::move(*opened));
    View old;
    {
        std::lock_guard lock(mutex_);
        *made = view.get();
        old = std::exchange(view_, view);
    }
    // The replaced view is closed outside the lock.
    if (old) old->close();
    return view;
}

void BrowserWindow::view_gone(platform::WebView* gone) {
    View view;
    {
        std::lock_guard lock(mutex_);
        if (!gone || view_.get() != gone) return;  // one that was replaced or closed already
        view = std::move(view_);
        wanted_visible_ = false;
        close_at_.reset();
    }
    view->close();
    // The user closed it, or it died: the application decides what follows.
    raise(WindowEventKind::CloseRequested);
    raise(WindowEventKind::Resized);
}

void BrowserWindow::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        auto ready = [this] { return stopping_ || !jobs_.empty(); };
        // wait_until also returns at the deadline with no job queued, which leads to the
        // timed-close check below.
        if (close_at_)
            wake_.wait_until(lock, *close_at_, ready);
        else
            wake_.wait(lock, ready);
        // Checked before the queue, so jobs still queued at destruction are never run.
        if (stopping_) return;
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // The mutex is not recursive: it is released while a job runs, because jobs call post,
            // current and raise, which lock it.
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        if (close_at_ && std::chrono::steady_clock::now() >= *close_at_) {
            close_at_.reset();
            // A show since the hide, or a view already gone, leaves nothing to close.
            if (wanted_visible_ || !view_) continue;
            // Hidden long enough: the browser's processes end, and a show makes them again.
            View view = std::move(view_);
            lock.unlock();
            // Closing may take time, so it runs outside the lock and queries are not held up.
            view->close();
            view.reset();
            lock.lock();
        }
    }
}

void BrowserWindow::raise(WindowEventKind kind) {
    WindowEventHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and called outside it, so the handler may call back into the
        // window.
        handler = handler_;
    }
    if (!handler) return;
    WindowEvent event{kind};
    handler(event);
}

void BrowserWindow::log(const std::string& line) {
    if (options_.log) options_.log(line);
}

}  // namespace ombrel::shell
