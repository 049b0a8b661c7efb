#include "app/entry.h"

#include <algorithm>
#include <csignal>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/app.h"
#include "app/commands.h"
#include "app/publication.h"
#include "app/setup.h"
#include "app/test_switches.h"
#include "app/updates.h"
#include "app/window_handlers.h"
#include "engine/disconnect.h"
#include "net/probes.h"
#include "ombrel/platform/console.h"
#include "ombrel/platform/environment.h"
#include "ombrel/platform/heap.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/thread.h"
#include "shell/page_server.h"
#include "shell/single_instance.h"
#include "state/state.h"
#include "store/log.h"

namespace ombrel::app {
namespace {

namespace asio = boost::asio;

// The manifest's construction needs more stack than some systems give a thread.
constexpr std::size_t kManifestStack = 8 * 1024 * 1024;

// The asynchronous runtime: an io_context run by a few threads until the process ends.
class Runtime {
  public:
    explicit Runtime(unsigned threads) : work_(io_.get_executor()) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// The stand-ins of tests and the demo (test_switches.h); a release build reads none.
void apply_test_switches(AppOptions& options) {
    TestSwitches switches = read_test_switches([](std::string_view name) { return platform::environment_utf8(name); });
    net::OutsideAddresses outside = net::outside_addresses();
    bool changed = false;
    if (switches.connectivity_url) outside.connectivity_check = *switches.connectivity_url, changed = true;
    if (switches.ip_info_url) outside.ip_info = *switches.ip_info_url, changed = true;
    if (switches.ip_info_fallback_url) outside.ip_info_fallback = *switches.ip_info_fallback_url, changed = true;
    if (!switches.direct_endpoints.empty()) outside.direct_endpoints = std::move(switches.direct_endpoints), changed = true;
    if (changed) net::set_outside_addresses(std::move(outside));
    if (switches.ca_file) {
        std::ifstream in(platform::path_from_utf8(*switches.ca_file), std::ios::binary);
        options.fetch.ca_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        UpdaterTestSeams seams;
        seams.ca_pem = options.fetch.ca_pem;
        set_updater_test_seams(std::move(seams));
    }
}

}  // namespace

bool started_minimized(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--minimized") != args.end();
}

void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(nullptr);
    std::_Exit(101);
}

void on_app_exit(App& app, RunEvent event) {
    if (event != RunEvent::Exit || !app.has_state()) return;
    app.run_exit([&app] {
        state::AppState& state = app.state();
        send_presence(state.presence_tx, std::nullopt);
        engine::release_system_at_exit(state, app.proxy_platform());
    });
}

namespace {

// An exception that nothing caught, on any thread, ends the program with its reason and the
// start-up failures' exit code rather than as an abort. No handler unwinds the stack for it:
// the runtime's threads would end the process before any message.
[[noreturn]] void report_uncaught() {
    std::string reason = "unknown error";
    if (auto failure = std::current_exception()) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
        }
    }
    fatal("failed to run app: " + reason);
}

}  // namespace

int app_main(int argc, char** argv) {
    platform::share_one_heap();
    std::set_terminate(report_uncaught);
    platform::attach_parent_console();
    const std::vector<std::string> args(argv, argv + argc);
    const bool minimized = started_minimized(args);
    const bool no_window = std::find(args.begin(), args.end(), "--no-window") != args.end();

    // The plug-ins, in the order they start once the application is built: single instance
    // (a later start hands over to this one), start with Windows ("--minimized"), the link
    // opener and the clipboard (the page transport's own operations), the updater (built per
    // check from the manifest), the notifications (the tray's balloons). Then the handlers:
    // the set-up, the window events, the command dispatcher.

    Result<shell::AppContext> context = make_error("not built");
    if (!platform::run_on_thread_with_stack(kManifestStack, [&] { context = shell::app_context(); }))
        fatal("unable to create thread with 8MiB stack");
    if (!context) {
        std::fprintf(stderr, "the application manifest failed to build: %s\n", context.error().c_str());
        return 101;
    }

    asio::io_context main_loop;
    Runtime runtime(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));

    AppOptions options;
    options.context = std::move(*context);
    options.main = main_loop.get_executor();
    options.runtime = runtime.executor();
    if (auto program = platform::program_path()) options.program = std::move(*program);
    options.resource_dir = platform::program_dir();
    options.no_window = no_window;
    int exit_code = 0;
    bool exiting = false;
    std::shared_ptr<App> app;
    options.request_exit = [&](int code) {
        asio::post(main_loop, [&, code] {
            if (exiting) return;
            exiting = true;
            exit_code = code;
            on_app_exit(*app, RunEvent::ExitRequested);
            main_loop.stop();
        });
    };
    apply_test_switches(options);

    // The dispatcher runs on the main thread, which starts serving calls only once the
    // application exists.
    auto handle = std::make_shared<std::weak_ptr<App>>();
    shell::PageServerOptions page;
    page.assets = options.context.assets;
    page.main = main_loop.get_executor();
    page.dispatch = [handle](shell::Invocation& call) {
        auto app = handle->lock();
        return app && invoke_handler(app, call);
    };
    page.log = [](std::string line) { std::fprintf(stderr, "[shell] %s\n", line.c_str()); };
    auto server = shell::PageServer::start(runtime.executor(), std::move(page));
    if (!server) fatal("failed to build app: " + server.error());
    options.page = *server;

    app = std::make_shared<App>(std::move(options));
    *handle = app;
    app->on_window_event(on_window_event);

    std::error_code cwd_error;
    auto instance = shell::SingleInstance::start(
        runtime.executor(), app->context().identifier, args,
        platform::path_to_utf8(std::filesystem::current_path(cwd_error)),
        [handle](std::vector<std::string> args, std::string cwd) {
            auto app = handle->lock();
            if (!app) return;
            app->post_main([app, args = std::move(args), cwd = std::move(cwd)]() mutable {
                on_second_instance(*app, std::move(args), std::move(cwd));
            });
        });
    // Without its pipe a second start could not find this one and would run beside it.
    if (!instance) fatal("failed to build app: single instance: " + instance.error());
    if (instance && !*instance) {
        (*server)->stop();
        std::fflush(nullptr);
        std::_Exit(0);
    }

    asio::post(main_loop, [&] {
        if (auto ready = setup(app, minimized); !ready) fatal("Failed to setup app: " + ready.error());
        if (no_window) std::cout << "page: " << (*server)->page_url() << std::endl;
    });
    asio::signal_set signals(main_loop, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) app->exit(0);
    });
    auto work = asio::make_work_guard(main_loop);
    main_loop.run();

    on_app_exit(*app, RunEvent::Exit);
    app->shut_down();
    // The runtime's tasks and the blocking pool's jobs may still hold the state: the
    // process ends here without waiting for them.
    std::fflush(nullptr);
    std::_Exit(exit_code);
}

}  // namespace ombrel::app
