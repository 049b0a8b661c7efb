#include "pipe_session.h"

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ombrel/common/service_protocol.h"
#include "ombrel/common/text.h"
#include "request_lines.h"

namespace ombrel::service {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Coroutines are called apart from their co_await in this file: GCC 12 mishandles
// temporaries with destructors in a co_await's full-expression. For the same reason of
// lifetimes, a coroutine takes what it keeps by value, or by reference only to what
// outlives its caller's wait for it.

constexpr std::size_t kReadBuffer = 8192;

std::atomic<std::uint64_t> g_session_counter{1};

// Runs the call on the blocking pool and waits for it without holding a pipe worker.
template <class F>
awaitable<std::invoke_result_t<F>> on_pool(const ServiceContext& ctx, F call) {
    using R = std::invoke_result_t<F>;
    auto job = [call = std::move(call)]() mutable -> awaitable<R> { co_return call(); };
    auto done = asio::co_spawn(ctx.blocking, std::move(job), asio::use_awaitable);
    co_return co_await std::move(done);
}

// Ends a wait on the client that outlasts the limit, unless the wait may last (the session
// owns the tunnel); ends with the session.
awaitable<void> watchdog(std::shared_ptr<SessionWatch> w, std::shared_ptr<ServiceContext> ctx) {
    for (;;) {
        auto [ec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (w->finished) co_return;
        // A new wait moves the limit, which may have been due just before.
        if (ec || w->timer.expiry() > asio::steady_timer::clock_type::now()) continue;
        if (w->waiting_since() && w->wait_may_last() && ctx->tunnel->owned_by(w->number)) {
            w->timer.expires_after(ctx->limits.client_wait);
            continue;
        }
        if (w->waiting_since()) w->conn.cancel();  // the wait fails, and the session ends
        w->timer.expires_at(asio::steady_timer::time_point::max());
    }
}

// The next request line, waited for within the limit; nullopt ends the session: the end of
// the stream with nothing pending, a read error, a line beyond the cap, the limit, or an
// end that the server asked for. Once the stream has ended (its last line came without
// "\n"), nothing is read again: a client that only ended its sending half would otherwise
// hold the session open.
awaitable<std::optional<std::string>> next_line(SessionWatch& w, const ServiceContext& ctx,
                                                RequestLines& lines, std::span<char> buffer) {
    if (auto line = lines.next()) co_return line;
    if (lines.too_long() || lines.ended() || w.ending()) co_return std::nullopt;
    w.wait_begins(ctx.limits.client_wait, true);
    std::optional<std::string> line;
    for (;;) {
        auto reading = w.conn.async_read_some(buffer);
        auto n = co_await std::move(reading);
        if (!n || w.ending()) break;
        if (*n == 0) {
            line = lines.rest();
            break;
        }
        lines.append(std::string_view(buffer.data(), *n));
        if ((line = lines.next()) || lines.too_long()) break;
    }
    w.wait_ends();
    co_return line;
}

// Writes the reply within the limit, whoever the client is: a client that sends requests
// and never reads their replies would otherwise hold the session once the pipe is full.
awaitable<bool> write_reply(SessionWatch& w, const ServiceContext& ctx, std::string out) {
    if (w.ending()) co_return false;
    w.wait_begins(ctx.limits.client_wait, false);
    auto writing = w.conn.async_write_all(out);
    auto written = co_await std::move(writing);
    w.wait_ends();
    co_return written.ok() && !w.ending();
}

awaitable<Result<void>> run_start(std::shared_ptr<ServiceContext> ctx, std::uint64_t session,
                                  StartParams params, std::string name) {
    auto starting = on_pool(*ctx, [ctx, session, params = std::move(params), name = std::move(name)] {
        return ctx->tunnel->start(session, params, name);
    });
    try {
        co_return co_await std::move(starting);
    } catch (const std::exception& e) {
        co_return make_error(std::string("start task failed: ") + e.what());
    }
}

awaitable<json::Value> answer(std::string_view line, std::uint64_t session,
                              std::shared_ptr<ServiceContext> ctx) {
    json::Value request = read_request(line);
    const std::string cmd = request_command(request);
    if (cmd == kCmdHello) co_return hello_reply();
    if (cmd == kCmdStatus) {
        auto asking = on_pool(*ctx, [ctx] { return ctx->tunnel->status(); });
        TunnelStatus s = co_await std::move(asking);
        co_return status_reply(s.kill_switch, s.running, s.socks_port, s.name);
    }
    if (cmd == kCmdStop) {
        if (auto name = tunnel_member(request)) {
            auto stopping = on_pool(*ctx, [ctx, name = std::move(*name)] {
                return ctx->tunnel->stop_named(name);
            });
            const bool stopped = co_await std::move(stopping);
            co_return named_stop_reply(stopped);
        }
        auto stopping = on_pool(*ctx, [ctx] { ctx->tunnel->stop(); });
        co_await std::move(stopping);
        co_return ok_reply();
    }
    if (cmd != kCmdStart) co_return error_reply(kErrUnknownCommand);
    auto params = parse_start(request, ctx->app_file_check);
    if (!params) co_return error_reply(params.error());
    auto starting =
        run_start(ctx, session, std::move(*params), tunnel_member(request).value_or(""));
    auto outcome = co_await std::move(starting);
    co_return outcome ? ok_reply() : error_reply(outcome.error());
}

// The session's place among the open sessions, given up however the session ends (also
// when the runtime drops it).
class Registered {
  public:
    Registered(ServiceContext& ctx, std::shared_ptr<SessionWatch> w)
        : ctx_(ctx), w_(std::move(w)) {}
    ~Registered() {
        w_->finished = true;
        w_->timer.cancel();
        ctx_.sessions.remove(w_.get());
    }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

  private:
    ServiceContext& ctx_;
    std::shared_ptr<SessionWatch> w_;
};

awaitable<void> pipe_session(std::shared_ptr<SessionWatch> w, std::shared_ptr<ServiceContext> ctx) {
    Registered registered(*ctx, w);
    RequestLines lines(kMaxRequestLine);
    std::vector<char> buffer(kReadBuffer);
    for (;;) {
        auto reading = next_line(*w, *ctx, lines, buffer);
        auto line = co_await std::move(reading);
        if (!line || !is_valid_utf8(*line)) break;
        auto answering = answer(*line, w->number, ctx);
        auto reply = co_await std::move(answering);
        auto writing = write_reply(*w, *ctx, message_line(reply));
        if (!co_await std::move(writing)) break;
    }
    // The owner rule, then the connection closes. The rule waits for a start under way, so
    // it runs off the pipe's workers.
    auto releasing = on_pool(*ctx, [ctx, number = w->number] { ctx->tunnel->release(number); });
    co_await std::move(releasing);
    w->conn.close();
}

}  // namespace

std::uint64_t next_session_number() {
    return g_session_counter.fetch_add(1);
}

void spawn_pipe_session(platform::PipeStream conn, std::shared_ptr<ServiceContext> ctx) {
    auto strand = asio::make_strand(ctx->io);
    auto w = std::make_shared<SessionWatch>(strand, next_session_number(), std::move(conn));
    ctx->sessions.add(w);
    asio::co_spawn(strand, watchdog(w, ctx), asio::detached);
    // A session that fails by an exception (only out of memory) is dropped quietly.
    asio::co_spawn(strand, pipe_session(std::move(w), std::move(ctx)), [](std::exception_ptr) {});
}

bool make_room_for_a_session(ServiceContext& ctx) {
    return ctx.sessions.end_longest_waiting(
        [&ctx](std::uint64_t number) { return ctx.tunnel->owned_by(number); });
}

}  // namespace ombrel::service
