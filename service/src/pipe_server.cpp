#include "pipe_server.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ombrel/platform/pipe.h"
#include "pipe_session.h"
#include "service_log.h"

namespace ombrel::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Waits; false when the wait was cut short by cancellation.
asio::awaitable<bool> pause(asio::steady_timer& timer, std::chrono::milliseconds d) {
    timer.expires_after(d);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

}  // namespace

asio::awaitable<void> pipe_server(std::shared_ptr<ServiceContext> ctx, std::string pipe_name) {
    // Cancellation is looked at where the loop can stop cleanly, not thrown at every wait.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto listener = platform::PipeListener::open(ctx->io, pipe_name, kPipeSecurity);
    if (!listener) {
        log_line("pipe security: " + listener.error());
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    for (;;) {
        if (co_await cancelled()) co_return;
        if (ctx->sessions.active() >= ctx->limits.max_sessions && !make_room_for_a_session(*ctx)) {
            if (!co_await pause(timer, 50ms)) co_return;
            continue;
        }
        if (auto created = listener->create_instance(); !created) {
            log_line("pipe create: " + created.error());
            if (!co_await pause(timer, 1s)) co_return;
            continue;
        }
        auto connection = co_await listener->accept();
        // A failed instance stays open until the next one is made (at once, or after the
        // pauses above), so the name is never let go in between.
        if (!connection) continue;
        spawn_pipe_session(std::move(*connection), ctx);
    }
}

}  // namespace ombrel::service
