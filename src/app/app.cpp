/*
 * Implements the application handle that commands, tasks and window or tray callbacks use to reach
 * the running program. Spawned tasks are counted, and a failure is logged once the state is
 * registered. Callbacks hold only a weak pointer, so they do nothing once the handle is gone.
 * mutex_ guards the state, the event handler and the tray, while window_use_ guards the single
 * window, so shut_down waits for any use of it before taking it and dismantling everything in a
 * fixed order.
 */
#include "app/app.h"

#include <atomic>
#include <cassert>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "ombrel/platform/message_box.h"
#include "ombrel/platform/paths.h"
#include "shell/browser_window.h"
#include "shell/link_opener.h"
#include "shell/page_server.h"
#include "shell/page_window.h"
#include "shell/window.h"
#include "state/state.h"
#include "store/log.h"

namespace ombrel::app {

namespace asio = boost::asio;

// Rethrows to recover the exception's type: anything derived from std::exception gives "task
// failed: " plus its what() text, anything else gives the bare "task failed". Rethrowing a null
// pointer is undefined, so both callers here check for a failure first.
std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return std::string("task failed: ") + e.what();
    } catch (...) {
        return "task failed";
    }
}

App::App(AppOptions options)
    : options_(std::move(options)),
      autostart_(options_.context.product_name, options_.program, {"--minimized"}) {}

App::~App() = default;

void App::spawn(asio::awaitable<void> task) {
    // Counted before the spawn, so tasks_running never reads zero while this task is still
    // pending.
    ++tasks_running_;
    asio::co_spawn(options_.runtime, std::move(task),
                   [weak = weak_from_this()](std::exception_ptr failure) {
                       auto app = weak.lock();
                       if (app) --app->tasks_running_;
                       if (!failure || !app || !app->has_state()) return;
                       store::log_app(app->state().log_ring, failure_text(failure));
                   });
}

void App::post_main(std::function<void()> fn) {
    asio::post(options_.main, std::move(fn));
}

void App::manage(std::shared_ptr<state::AppState> state) {
    std::lock_guard lock(mutex_);
    assert(!state_ && "the state is registered once");
    state_ = std::move(state);
}

bool App::has_state() const {
    std::lock_guard lock(mutex_);
    return state_ != nullptr;
}

state::AppState& App::state() const {
    // The lock only orders the read, and the returned reference outlives it; this holds because
    // App never clears state_ once manage has set it.
    std::lock_guard lock(mutex_);
    assert(state_ && "the set-up registers the state before anything looks it up");
    return *state_;
}

std::shared_ptr<state::AppState> App::shared_state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

Result<std::filesystem::path> App::app_data_dir() const {
    return platform::roaming_data_dir(options_.context.identifier);
}

std::filesystem::path App::resource_path(std::string_view relative) const {
    return options_.resource_dir / platform::path_from_utf8(relative);
}

Result<void> App::emit(std::string_view event, const json::Value& payload) const {
    if (!options_.page) return make_error("no page transport");
    options_.page->emit(event, payload);
    return {};
}

namespace {

// What the user reads when the window cannot be shown, in the client's language.
std::string window_unavailable_text(std::string_view lang) {
    if (lang == "en")
        return "Ombrel shows its window with the Microsoft Edge WebView2 Runtime, which is not installed "
               "or did not start. Install it from " + std::string(kWebViewRuntimePage) +
               "\n\nMeanwhile Ombrel opens in your browser.";
    return "Окно Ombrel показывает среда Microsoft Edge WebView2 Runtime, но она не установлена или не "
           "запустилась. Установите её: " + std::string(kWebViewRuntimePage) +
           "\n\nПока Ombrel откроется в браузере.";
}

}  // namespace

Result<shell::Window*> App::build_window(const WindowConfig& config) {
    std::unique_ptr<shell::Window> window;
    if (options_.no_window) {
        window = std::make_unique<shell::PageWindow>();
    } else {
        if (!options_.page) return make_error("no page transport to show");
        auto data_dir = app_data_dir();
        if (!data_dir) return std::move(data_dir).take_error();
        shell::BrowserWindowOptions browser;
        browser.view.data_dir = *data_dir / "webview";
        browser.view.title = config.title;
        browser.view.width = config.width;
        browser.view.height = config.height;
        browser.view.min_width = config.min_width;
        browser.view.min_height = config.min_height;
        browser.view.background = config.background;
        // The page's links leave through the link opener, which keeps to its scope.
        browser.open_external = [](const std::string& url) { (void)shell::open_link(url); };
        auto weak = weak_from_this();
        browser.log = [weak](const std::string& line) {
            auto app = weak.lock();
            if (app && app->has_state()) store::log_app(app->state().log_ring, "window: " + line);
        };
        // Told once a run: the page is in the browser meanwhile, and every later show opens
        // it there again.
        browser.unavailable = [weak, told = std::make_shared<std::atomic<bool>>(false)](const std::string&) {
            auto app = weak.lock();
            // told is shared by every call of this callback, and exchange(true) lets only the
            // first caller through, so the message appears once a run. A call made before the
            // state exists returns before touching the flag, so it does not use the message up.
            if (!app || !app->has_state() || told->exchange(true)) return;
            std::string lang = app->state().with_lock([](state::StateInner& s) { return s.settings.lang; });
            platform::show_message(app->context().product_name, window_unavailable_text(lang));
        };
        auto owned = std::make_unique<shell::BrowserWindow>(std::move(browser));
        // The window shows the page through its own secret address; the asset is the page.
        owned->set_page_url(options_.page->page_url());
        window = std::move(owned);
    }
    return add_window(config.label, std::move(window));
}

Result<shell::Window*> App::add_window(std::string label, std::unique_ptr<shell::Window> window) {
    shell::Window* raw = window.get();
    raw->set_event_handler([weak = weak_from_this(), raw](shell::WindowEvent& event) {
        auto app = weak.lock();
        if (!app) return;
        // The handler is copied out under mutex_ and called after the lock is released, so it may
        // call on_window_event or other locked members without deadlocking.
        WindowEventHandler handler;
        {
            std::lock_guard lock(app->mutex_);
            handler = app->window_handler_;
        }
        if (handler) handler(*app, *raw, event);
        // A close that nobody kept from happening ends the application, as the closing of
        // its last window does.
        if (event.kind == shell::WindowEventKind::CloseRequested && !event.prevent_close)
            app->exit(0);
    });
    {
        std::lock_guard lock(window_use_);
        // Any existing window refuses the new one, whatever its label; the refused window is
        // destroyed when the argument goes out of scope.
        if (window_) return make_error("a window labelled " + label + " exists");
        window_ = std::move(window);
        window_label_ = std::move(label);
    }
    // The page transport gets the window only after it is stored, so it never refers to a window
    // the handle does not hold.
    if (options_.page) options_.page->set_window(raw);
    return raw;
}

void App::with_window(std::string_view label, const std::function<void(shell::Window*)>& use) const {
    std::lock_guard lock(window_use_);
    // A label mismatch, or a window already taken by shut_down, hands use a null pointer, which
    // use must expect.
    use(window_ && window_label_ == label ? window_.get() : nullptr);
}

void App::on_window_event(WindowEventHandler handler) {
    std::lock_guard lock(mutex_);
    window_handler_ = std::move(handler);
}

Result<std::shared_ptr<platform::Tray>> App::build_tray(platform::TrayOptions options) {
    // The tray's own thread reports clicks; the handlers run on the main thread.
    auto weak = weak_from_this();
    // Posts through a weak pointer, so a click that arrives after the handle is gone is dropped
    // instead of reaching a destroyed App.
    auto to_main = [weak](auto fn) {
        if (auto app = weak.lock()) app->post_main(std::move(fn));
    };
    if (auto on_menu = std::move(options.on_menu)) {
        options.on_menu = [to_main, on_menu](const std::string& id) {
            to_main([on_menu, id] { on_menu(id); });
        };
    }
    if (auto on_icon = std::move(options.on_icon)) {
        options.on_icon = [to_main, on_icon](const platform::TrayIconEvent& event) {
            to_main([on_icon, event] { on_icon(event); });
        };
    }
    std::string id = options.id;
    auto created = platform::Tray::create(std::move(options));
    if (!created) return std::move(created).take_error();
    std::shared_ptr<platform::Tray> tray = std::move(*created);
    {
        std::lock_guard lock(mutex_);
        tray_ = tray;
        tray_id_ = std::move(id);
    }
    // The notifier keeps a plain pointer; shut_down clears it before the tray is released, so it
    // never points at a destroyed tray.
    notifier_.set_tray(tray.get());
    return tray;
}

std::shared_ptr<platform::Tray> App::tray_by_id(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return tray_ && tray_id_ == id ? tray_ : nullptr;
}

void App::exit(int code) {
    if (options_.request_exit) options_.request_exit(code);
}

void App::run_exit(const std::function<void()>& work) {
    std::lock_guard lock(exit_mutex_);
    // exit_mutex_ is held for the whole work, so a second caller waits until that work ends, then
    // finds exit_run_ set and returns without running its own.
    if (std::exchange(exit_run_, true)) return;
    work();
}

void App::shut_down() {
    // Both are moved out under their locks and destroyed afterwards: the notifier is detached and
    // the tray items cleared, then the icon goes, then the page transport, and the browser last.
    std::shared_ptr<platform::Tray> tray;
    std::unique_ptr<shell::Window> window;
    {
        std::lock_guard lock(mutex_);
        tray = std::move(tray_);
    }
    {
        // Once taken here, no use of the window is running or can start. It is destroyed
        // outside the hold: that waits for the window's thread, which may be raising an event
        // whose handler waits for the hold.
        std::lock_guard lock(window_use_);
        window = std::move(window_);
    }
    notifier_.set_tray(nullptr);
    if (has_state())
        state().with_tray_items([](std::optional<state::TrayItems>& items) { items.reset(); });
    tray.reset();  // the icon leaves the notification area
    if (options_.page) {
        // The transport forgets the window before it stops and before the window is destroyed, so
        // it never holds a dangling window pointer.
        options_.page->set_window(nullptr);
        options_.page->stop();
    }
    window.reset();  // the browser ends
}

}  // namespace ombrel::app
