#pragma once
// The application handle: how every command, task and handler of the application shell
// reaches the running program. It carries the manifest, the main thread's event loop and
// the asynchronous runtime, the page transport, the main window, the tray and the
// plug-ins, and, once the set-up has registered it, the shared state (the state registry).
//
// Held through std::shared_ptr; a task keeps a copy for as long as it runs. Every member
// function may be called from any thread.

#include <exception>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/publication.h"
#include "ombrel/common/json.h"
#include "ombrel/common/result.h"
#include "net/system_proxy.h"
#include "ombrel/platform/tray.h"
#include "shell/app_context.h"
#include "shell/autostart.h"
#include "shell/notifier.h"
#include "subscription/fetch.h"
#include "svc/service_client.h"

namespace ombrel::shell {
class PageServer;
class Window;
struct WindowEvent;
}  // namespace ombrel::shell

namespace ombrel::state {
class AppState;
}

namespace ombrel::app {

// The text of a task or job that ended with an exception instead of its result.
std::string failure_text(const std::exception_ptr& failure);

// The events of the run loop that reach the exit handler: a request to end it (ignored by
// the handler), and its end, once.
enum class RunEvent { ExitRequested, Exit };

// Where the user finds the runtime that shows the window on Windows.
inline constexpr std::string_view kWebViewRuntimePage = "https://developer.microsoft.com/microsoft-edge/webview2/";

// The main window as the set-up builds it; values in logical pixels.
struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // the application asset the window shows
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool decorations = true;
    bool shadow = true;
    bool visible = false;
    bool center = true;
    std::string background = "0A0B11";  // RGB in hexadecimal, window and page alike
};

struct AppOptions {
    shell::AppContext context;             // the manifest
    boost::asio::any_io_executor main;     // the event loop of the main thread
    boost::asio::any_io_executor runtime;  // the asynchronous runtime's workers
    // The page transport; null in tests that need no page (emitting then fails).
    std::shared_ptr<shell::PageServer> page;
    // The running program's path; empty when the system cannot tell it.
    std::filesystem::path program;
    // The folder of the files shipped with the program: the core's folder "xray" and the
    // service program "service/ombrel-svc.exe". Only these are ever run.
    std::filesystem::path resource_dir;
    // Without a window: the page is opened by whoever has its address.
    bool no_window = false;
    // Ends the event loop; the run loop then delivers RunEvent::Exit.
    std::function<void(int code)> request_exit;
    // How subscriptions are downloaded and the service reached.
    subscription::FetchSettings fetch;
    svc::ServiceAccess service = svc::service_access();
    // The system proxy's registry values and phone book; null: the system's.
    net::ProxyPlatform* proxy = nullptr;
};

class App : public std::enable_shared_from_this<App> {
  public:
    explicit App(AppOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const shell::AppContext& context() const { return options_.context; }
    const std::filesystem::path& program_path() const { return options_.program; }
    bool no_window() const { return options_.no_window; }
    const subscription::FetchSettings& fetch_settings() const { return options_.fetch; }
    const svc::ServiceAccess& service_access() const { return options_.service; }
    net::ProxyPlatform& proxy_platform() const {
        return options_.proxy ? *options_.proxy : net::system_proxy_platform();
    }
    boost::asio::any_io_executor main_executor() const { return options_.main; }
    boost::asio::any_io_executor runtime_executor() const { return options_.runtime; }

    // Starts a task on the asynchronous runtime; nothing waits for it. An exception that
    // ends it is logged once the state exists, and goes no further.
    void spawn(boost::asio::awaitable<void> task);
    // The spawned tasks that have not ended yet: zero is a client at rest, which is what
    // tests of commands that cross wait for before they look at the end.
    int tasks_running() const { return tasks_running_.load(); }
    // Runs fn on the main thread's event loop, later.
    void post_main(std::function<void()> fn);

    // The state registry: the set-up registers the state once; from then on every holder of
    // the handle finds it. state() before that is a programming error.
    void manage(std::shared_ptr<state::AppState> state);
    bool has_state() const;
    state::AppState& state() const;
    std::shared_ptr<state::AppState> shared_state() const;

    // The per-user data folder of the application (not created here).
    Result<std::filesystem::path> app_data_dir() const;
    // The folder of the files shipped with the program, and one of them.
    const std::filesystem::path& resource_dir() const { return options_.resource_dir; }
    std::filesystem::path resource_path(std::string_view relative) const;

    // Sends an event to every listener of the page; fails without a page transport.
    Result<void> emit(std::string_view event, const json::Value& payload) const;

    // Builds the window of the configuration, hidden (it is shown through show()), and adds
    // it as add_window does.
    Result<shell::Window*> build_window(const WindowConfig& config);
    // Takes a made window as the one with that label, and as the page transport's. Window
    // events go to the window-event handler; a close that the handler does not prevent ends
    // the application. One window per label. The window lives until shut_down.
    Result<shell::Window*> add_window(std::string label, std::unique_ptr<shell::Window> window);
    // Runs use with the window of that label, or null, under a hold that shut_down takes
    // before it destroys the window: the window stays while use runs. use must not wait for
    // the main thread, nor run with_window itself.
    void with_window(std::string_view label, const std::function<void(shell::Window*)>& use) const;
    using WindowEventHandler = std::function<void(App&, shell::Window&, shell::WindowEvent&)>;
    void on_window_event(WindowEventHandler handler);

    // The tray icon, built once; its menu and icon handlers run on the main thread.
    Result<std::shared_ptr<platform::Tray>> build_tray(platform::TrayOptions options);
    // The tray icon with that id, or null.
    std::shared_ptr<platform::Tray> tray_by_id(std::string_view id) const;

    // The plug-ins.
    shell::Notifier& notifier() { return notifier_; }
    const shell::Autostart& autostart() const { return autostart_; }

    // Asks the shell to end the application with the exit code; the exit handler follows.
    void exit(int code);
    // Runs the exit handler's work once, whether the run loop's end or the end of the user's
    // session comes first. A later caller returns only once that work has ended (bounded by
    // its own limits): the system may end the process as soon as either has returned.
    void run_exit(const std::function<void()>& work);

    // Ends what the shell owns, after the exit handler: the tray icon, the window, the page
    // transport. Called once, on the main thread.
    void shut_down();

    // Publication's serialising point (publication.h).
    Publisher& publisher() { return publisher_; }

  private:
    AppOptions options_;
    shell::Autostart autostart_;
    shell::Notifier notifier_;
    Publisher publisher_;
    mutable std::mutex mutex_;
    std::atomic<int> tasks_running_{0};
    std::shared_ptr<state::AppState> state_;
    mutable std::mutex window_use_;  // held while the window is used, and to add or take it
    std::unique_ptr<shell::Window> window_;
    std::string window_label_;
    WindowEventHandler window_handler_;
    std::shared_ptr<platform::Tray> tray_;
    std::string tray_id_;
    std::mutex exit_mutex_;  // held while the exit's work runs
    bool exit_run_ = false;
};

}  // namespace ombrel::app
