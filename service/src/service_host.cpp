#include "service_host.h"

#include <csignal>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "installation.h"
#include "ombrel/common/service_protocol.h"
#include "pipe_server.h"
#include "service_log.h"

namespace ombrel::service {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> wait_for_ctrl_c() {
    auto ex = co_await asio::this_coro::executor;
    try {
        asio::signal_set signals(ex, SIGINT);
        (void)co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    } catch (const std::exception&) {
        // Without a way to hear Ctrl+C the run ends at once.
    }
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

void remove_tunnel(Tunnel& tunnel) {
    std::lock_guard lock(tunnel.mutex);
    stop_tunnel(tunnel.state);
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<ServiceContext> ctx) {
    using namespace asio::experimental::awaitable_operators;
    auto server = serve_pipe(ctx);
    auto interrupted = wait_for_ctrl_c();
    // Whichever ends first cancels the other: Ctrl+C stops the server at once.
    co_await (std::move(server) || std::move(interrupted));
}

Result<void> run_service() {
    try {
        asio::io_context io;
        asio::thread_pool blocking;
        auto tunnel = std::make_shared<Tunnel>();
        auto ctx =
            std::make_shared<ServiceContext>(tunnel, io.get_executor(), blocking.get_executor());
        log_line("service " + std::string(kServiceVersion) + " started");

        // serve and the pipe server share one strand, so that stopping one from the other
        // never races; the sessions run on the whole pool of I/O threads.
        auto served = asio::co_spawn(asio::make_strand(io), serve(ctx), asio::use_future);
        std::vector<std::thread> workers;
        unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            workers.emplace_back([&io] {
                for (;;) {
                    try {
                        io.run();
                        return;
                    } catch (const std::exception&) {
                        // A handler that threw is gone; the others go on.
                    }
                }
            });
        }
        served.wait();

        remove_tunnel(*tunnel);
        log_line("service stopped");

        // Open sessions end with the runtime, without their end step. A start that was
        // still queued or running ends here too; removing the tunnel once more makes sure
        // that none outlives the service.
        io.stop();
        for (auto& w : workers) w.join();
        blocking.stop();
        blocking.join();
        remove_tunnel(*tunnel);
        return {};
    } catch (const std::system_error& e) {
        return make_error(e.code().message() + " (os error " + std::to_string(e.code().value()) +
                          ")");
    }
}

int svc_main(int argc, char** argv) {
    std::string_view word = argc > 1 ? argv[1] : "";
    Result<void> outcome = make_error(usage_text());
    if (word == "console") outcome = run_service();
    if (outcome) return 0;
    log_line("error: " + outcome.error());
    return 1;
}

}  // namespace ombrel::service
