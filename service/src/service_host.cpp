#include "service_host.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "installation.h"
#include "ombrel/shared/service_files.h"
#include "ombrel/common/service_protocol.h"
#include "ombrel/platform/console.h"
#include "ombrel/platform/os_error.h"
#include "pipe_server.h"
#include "service_log.h"

namespace ombrel::service {
namespace {

namespace asio = boost::asio;

// Coroutines are called apart from their co_await in this file: GCC 12 mishandles
// temporaries with destructors in a co_await's full-expression.

// Set once the service is stopping; a tunnel start's pauses end at once from then on, so
// that a start under way cannot hold the end of the service for its full waits.
class Stopping {
  public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        wake_.notify_all();
    }
    void pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, d, [this] { return set_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool set_ = false;
};

// The runtime: I/O worker threads and the blocking pool. Shutting it down stops both and
// waits for their threads; work still queued is dropped with the io_context.
class Runtime {
  public:
    Runtime() {
        try {
            const unsigned n = std::max(2u, std::thread::hardware_concurrency());
            for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
        } catch (...) {
            shutdown();
            throw;
        }
    }
    ~Runtime() { shutdown(); }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void shutdown() {
        io.stop();
        for (auto& w : workers_)
            if (w.joinable()) w.join();
        blocking.stop();
        blocking.join();
    }

    asio::io_context io;
    asio::thread_pool blocking;

  private:
    // The workers run until the runtime is shut down, also while nothing is queued.
    asio::executor_work_guard<asio::io_context::executor_type> busy_{io.get_executor()};
    void work() {
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception&) {
                // A handler that threw is gone; the others go on.
            }
        }
    }

    std::vector<std::thread> workers_;
};

// The foreground mode's stop signal: Ctrl+C (SIGINT, or SIGTERM on Linux) sends it. The
// signals stay watched until the runtime ends, so that a second Ctrl+C cannot cut the
// tear-down short.
asio::awaitable<void> forward_ctrl_c(std::unique_ptr<asio::signal_set> signals, StopSender stop) {
    for (;;) {
        auto [ec, signal] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
        (void)signal;
        if (ec) co_return;
        stop.send({});  // only the first one counts
    }
}

// Watches Ctrl+C from the moment it returns: the handlers are in place before the service
// logs its start or serves its pipe, so a caller that saw it started can stop it cleanly.
// When the signals cannot be watched, the sender goes at once, and with it the wait.
void watch_ctrl_c(asio::io_context& io, StopSender stop) {
    std::unique_ptr<asio::signal_set> signals;
    try {
        signals = std::make_unique<asio::signal_set>(io, SIGINT, SIGTERM);
    } catch (const std::exception&) {
        return;
    }
    asio::co_spawn(io, forward_ctrl_c(std::move(signals), std::move(stop)), asio::detached);
}

asio::awaitable<void> wait_for_stop(StopReceiver stop) {
    auto received = stop.receive();
    (void)co_await std::move(received);
}

// The pipe server; when it ends by itself (its security descriptor could not be made) the
// service stays up without a pipe until it is stopped.
asio::awaitable<void> serve_pipe(std::shared_ptr<ServiceContext> ctx) {
    auto serving = pipe_server(ctx, std::string(kPipeName));
    co_await std::move(serving);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;  // told to stop
    asio::steady_timer forever(ctx->io, asio::steady_timer::time_point::max());
    (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::string runtime_error_text(const std::error_code& code) {
    return platform::os_error_text(code.value());
}

Installer system_installer() {
    return {platform::system_service_manager(), system_install_files(), service_install_dir(),
            [](const std::string& line) { log_line(line); },
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

Result<void> run_under_service_manager() {
    return platform::run_service_dispatcher(kServiceName, [](platform::ServiceControl& control) {
        service_main(
            control, [](StopReceiver stop) { return run_service(std::move(stop)); },
            [](const std::string& line) { log_line(line); });
    });
}

Result<void> run_in_foreground() {
    // The program has no console of its own; Ctrl+C typed in the one it was started from
    // reaches it only once it has joined that console.
    platform::attach_parent_console();
    return run_service(std::nullopt);
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<ServiceContext> ctx, StopReceiver stop) {
    using namespace asio::experimental::awaitable_operators;
    auto server = serve_pipe(ctx);
    auto stopped = wait_for_stop(std::move(stop));
    // The stop ends the wait first and so cancels the server at once.
    co_await (std::move(server) || std::move(stopped));
}

Result<void> run_service(std::optional<StopReceiver> stop, TunnelHooks hooks) {
    std::optional<Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::system_error& e) {
        return make_error(runtime_error_text(e.code()));
    } catch (const boost::system::system_error& e) {
        return make_error(runtime_error_text(e.code()));
    }
    auto stopping = std::make_shared<Stopping>();
    hooks.pause = [stopping](std::chrono::milliseconds d) { stopping->pause(d); };
    auto tunnel = std::make_shared<Tunnel>(std::move(hooks));
    auto ctx = std::make_shared<ServiceContext>(tunnel, runtime->io.get_executor(),
                                                runtime->blocking.get_executor());
    if (!stop) {
        auto [sender, receiver] = make_unbounded_channel<std::monostate>();
        watch_ctrl_c(runtime->io, std::move(sender));
        stop.emplace(std::move(receiver));
    }
    log_line("service " + std::string(kServiceVersion) + " started");

    // serve and the pipe server share one strand, so that stopping one from the other never
    // races; the sessions run on the whole pool of I/O threads.
    auto served = asio::co_spawn(asio::make_strand(runtime->io), serve(ctx, std::move(*stop)),
                                 asio::use_future);
    served.wait();

    // A start under way ends within moments and its tunnel is removed; one still queued
    // is refused.
    stopping->set();
    tunnel->close();
    log_line("service stopped");

    // Open sessions end with the runtime, without their end step.
    ctx.reset();
    runtime.reset();
    return {};
}

int svc_main(int argc, char** argv) {
    const std::string_view word = argc > 1 ? argv[1] : "";
    Result<void> outcome = make_error(usage_text());
    if (word == "install") {
        outcome = install_self(system_installer());
    } else if (word == "uninstall") {
        outcome = uninstall_self(system_installer());
    } else if (word == "run") {
        outcome = run_under_service_manager();
    } else if (word == "console") {
        outcome = run_in_foreground();
    }
    if (outcome) return 0;
    log_line("error: " + outcome.error());
    return 1;
}

}  // namespace ombrel::service
