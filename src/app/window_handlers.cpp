/*
 * Routes window, tray and second-instance events to showing or hiding the main window and to the
 * connection engine. It tells the page whether the window is seen through "app-visibility", which
 * every show or hide emits even when no window exists. Quitting from the tray begins the
 * disconnect at once, finishes it on the blocking pool, then exits.
 */
#include "app/window_handlers.h"

#include "app/app.h"
#include "engine/blocking.h"
#include "engine/disconnect.h"
#include "engine/fallback.h"
#include "shell/window.h"
#include "state/state.h"

namespace ombrel::app {

void with_main_window(App& app, const std::function<void(shell::Window*)>& use) {
    app.with_window("main", use);
}

void show_main_window(App& app) {
    with_main_window(app, [](shell::Window* window) {
        if (!window) return;
        (void)window->unminimize();
        (void)window->show();
        (void)window->set_focus();
    });
    (void)emit_app_visibility(app, true);
}

void hide_main_window(App& app) {
    with_main_window(app, [](shell::Window* window) {
        if (window) (void)window->hide();
    });
    (void)emit_app_visibility(app, false);
}

Result<void> emit_app_visibility(App& app, bool visible) {
    return app.emit("app-visibility", visible);
}

Result<void> emit_sub_step(App& app, std::string_view step) {
    return app.emit("sub_step", std::string(step));
}

void on_window_event(App& app, shell::Window& window, shell::WindowEvent& event) {
    switch (event.kind) {
        case shell::WindowEventKind::Resized: {
            // A query that fails counts as the window being seen, so the page never stops
            // drawing on a guess.
            auto visible = window.is_visible();
            auto minimized = window.is_minimized();
            // For example, an unknown visibility with minimized false counts as seen, while
            // visible true with minimized true counts as not seen.
            const bool seen = (!visible || *visible) && !(minimized && *minimized);
            (void)emit_app_visibility(app, seen);
            break;
        }
        case shell::WindowEventKind::CloseRequested: {
            const bool to_tray = app.state().with_lock(
                [](state::StateInner& inner) { return inner.settings.close_to_tray; });
            // The close goes ahead unless close_to_tray is on; in that case the window only hides.
            if (to_tray) {
                event.prevent_close = true;
                hide_main_window(app);
            }
            break;
        }
    }
}

void on_second_instance(App& app, std::vector<std::string>, std::string) {
    show_main_window(app);
}

namespace {

// The disconnect waits on the core and the service: it runs on the blocking pool, and the
// tray and the window go on answering meanwhile. Decided before, as the click came.
boost::asio::awaitable<void> disconnect_and_exit(std::shared_ptr<App> app,
                                                 engine::DisconnectTicket ticket) {
    co_await engine::run_blocking(
        [&] { engine::finish_disconnect(app->state(), std::move(ticket)); });
    // Exits with code 0 only after finish_disconnect has returned on the pool.
    app->exit(0);
}

}  // namespace

void on_tray_menu_event(App& app, const std::string& id) {
    if (id == "show") {
        show_main_window(app);
    } else if (id == "toggle") {
        // The toggle runs as its own task on the shared state, so the menu handler returns at
        // once.
        app.spawn(engine::toggle_connection(app.shared_state()));
    } else if (id == "quit") {
        auto ticket = engine::begin_disconnect(app.state());
        app.spawn(disconnect_and_exit(app.shared_from_this(), std::move(ticket)));
    }
}

void on_tray_icon_event(App& app, const platform::TrayIconEvent& event) {
    // Only a single left-button release shows the window; a press or a double click does nothing
    // here.
    if (event.button == platform::TrayMouseButton::left &&
        event.state == platform::TrayButtonState::up && !event.double_click)
        show_main_window(app);
}

}  // namespace ombrel::app
