// The client's entry. For now it only starts the shell: the page transport with a small
// stand-in command set, and the window (or, with "--no-window", the page's URL on standard
// output). The application shell replaces the stand-in commands with its own.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "ombrel/platform/console.h"
#include "ombrel/platform/paths.h"
#include "shell/app_context.h"
#include "shell/browser_window.h"
#include "shell/page_server.h"
#include "shell/page_window.h"
#include "shell/single_instance.h"

namespace {

using namespace ombrel;

// Commands that show the transport working until the application's own exist: "ping"
// answers "pong", "echo" its arguments, "fail" rejects with the argument "error", "emit"
// sends the event "event" with "payload" to the page.
shell::CommandTable stand_in_commands(std::shared_ptr<shell::PageServer>* server) {
    shell::CommandTable commands;
    commands["ping"] = [](json::Value, shell::Reply reply) { reply.resolve("pong"); };
    commands["echo"] = [](json::Value args, shell::Reply reply) { reply.resolve(std::move(args)); };
    commands["fail"] = [](json::Value args, shell::Reply reply) {
        auto it = args.find("error");
        reply.reject(it != args.end() && it->is_string() ? it->get<std::string>() : "failed");
    };
    commands["emit"] = [server](json::Value args, shell::Reply reply) {
        auto event = args.find("event");
        if (event == args.end() || !event->is_string()) return reply.reject("no event");
        auto payload = args.find("payload");
        (*server)->emit(event->get<std::string>(), payload == args.end() ? json::Value() : *payload);
        reply.resolve(nullptr);
    };
    return commands;
}

// The transport's threads, ended on every way out of main.
class IoThreads {
  public:
    explicit IoThreads(int count) : work_(io_.get_executor()) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~IoThreads() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
    platform::attach_parent_console();
    bool no_window = false;
    bool minimized = false;
    std::vector<std::string> args(argv, argv + argc);
    for (const auto& arg : args) {
        no_window = no_window || arg == "--no-window";
        minimized = minimized || arg == "--minimized";
    }

    auto context = shell::app_context();
    if (!context) {
        std::fprintf(stderr, "the application manifest failed to build: %s\n", context.error().c_str());
        return 101;
    }

    boost::asio::io_context main_loop;
    IoThreads io(2);

    // One client per session: a later start brings this one's window forward and ends.
    shell::Window* shown_window = nullptr;
    std::error_code cwd_error;
    auto instance = shell::SingleInstance::start(
        io.executor(), shell::kAppIdentifier, args,
        platform::path_to_utf8(std::filesystem::current_path(cwd_error)),
        [&main_loop, &shown_window](std::vector<std::string>, std::string) {
            boost::asio::post(main_loop, [&shown_window] {
                if (!shown_window) return;
                (void)shown_window->unminimize();
                (void)shown_window->show();
                (void)shown_window->set_focus();
            });
        });
    if (!instance) std::fprintf(stderr, "[shell] single instance: %s\n", instance.error().c_str());
    if (instance && !*instance) return 0;

    std::unique_ptr<shell::Window> window;
    shell::BrowserWindow* browser = nullptr;
    if (no_window) {
        window = std::make_unique<shell::PageWindow>();
    } else {
        auto data_dir = platform::roaming_data_dir(shell::kAppIdentifier);
        if (!data_dir) {
            std::fprintf(stderr, "%s\n", data_dir.error().c_str());
            return 1;
        }
        auto owned = std::make_unique<shell::BrowserWindow>(
            shell::BrowserWindowOptions{*data_dir / "browser"});
        browser = owned.get();
        window = std::move(owned);
    }

    std::shared_ptr<shell::PageServer> server;
    shell::PageServerOptions options;
    options.assets = context->assets;
    options.commands = stand_in_commands(&server);
    options.main = main_loop.get_executor();
    options.window = window.get();
    options.log = [](std::string line) { std::fprintf(stderr, "[shell] %s\n", line.c_str()); };
    auto started = shell::PageServer::start(io.executor(), std::move(options));
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    server = *started;

    shown_window = window.get();
    window->set_event_handler([&main_loop](shell::WindowEvent& event) {
        if (event.kind == shell::WindowEventKind::CloseRequested && !event.prevent_close)
            main_loop.stop();
    });
    if (no_window) {
        std::cout << "page: " << server->page_url() << std::endl;
    } else {
        browser->set_page_url(server->page_url());
        if (auto shown = minimized ? Result<void>() : window->show(); !shown)
            std::fprintf(stderr, "[shell] window: %s\n", shown.error().c_str());
    }

    boost::asio::signal_set signals(main_loop, SIGINT, SIGTERM);
    signals.async_wait([&main_loop](const boost::system::error_code&, int) { main_loop.stop(); });
    auto main_work = boost::asio::make_work_guard(main_loop);
    main_loop.run();

    shown_window = nullptr;
    server->stop();
    window.reset();
    return 0;
}
