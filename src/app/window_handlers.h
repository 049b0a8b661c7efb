#pragma once
// The main window as the rest of the client sees it, the handlers of its events, of the
// tray and of a second start, and the page events "app-visibility" and "sub_step".

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/common/result.h"
#include "ombrel/platform/tray.h"

namespace ombrel::shell {
class Window;
struct WindowEvent;
}  // namespace ombrel::shell

namespace ombrel::app {

class App;

// Runs use with the window labelled "main", or null, while the window cannot go
// (App::with_window).
void with_main_window(App& app, const std::function<void(shell::Window*)>& use);
// Unminimises, shows and focuses the main window (each failure ignored), then emits
// "app-visibility" true, also when there is no window.
void show_main_window(App& app);
// Hides the main window, then emits "app-visibility" false.
void hide_main_window(App& app);

Result<void> emit_app_visibility(App& app, bool visible);
Result<void> emit_sub_step(App& app, std::string_view step);

// The handler of the main window's events: visibility changes and close requests.
void on_window_event(App& app, shell::Window& window, shell::WindowEvent& event);
// A later start of the program: the running one's window comes forward.
void on_second_instance(App& app, std::vector<std::string> args, std::string cwd);
// The tray menu's items "show", "toggle" and "quit".
void on_tray_menu_event(App& app, const std::string& id);
// A left click on the tray icon shows the window.
void on_tray_icon_event(App& app, const platform::TrayIconEvent& event);

}  // namespace ombrel::app
