#include "pipe_session.h"

#include <atomic>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ombrel/common/service_protocol.h"
#include "ombrel/common/text.h"
#include "request_lines.h"
#include "service_log.h"

namespace ombrel::service {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Coroutines are called apart from their co_await in this file: GCC 12 mishandles
// temporaries with destructors in a co_await's full-expression.

constexpr std::size_t kReadBuffer = 8192;

std::atomic<std::uint64_t> g_session_counter{1};

class SessionCount {
  public:
    explicit SessionCount(ServiceContext& c) : c_(c) {}
    ~SessionCount() { --c_.open_sessions; }
    SessionCount(const SessionCount&) = delete;
    SessionCount& operator=(const SessionCount&) = delete;

  private:
    ServiceContext& c_;
};

// The next request line; nullopt ends the session: the end of the stream with nothing
// pending, a read error, or a line beyond the cap. Once the stream has ended (its last line
// came without "\n"), nothing is read again: a client that only ended its sending half
// would otherwise hold the session open.
awaitable<std::optional<std::string>> next_line(platform::PipeStream& conn, RequestLines& lines,
                                                std::span<char> buffer) {
    for (;;) {
        if (auto line = lines.next()) co_return line;
        if (lines.too_long() || lines.ended()) co_return std::nullopt;
        auto n = co_await conn.async_read_some(buffer);
        if (!n) co_return std::nullopt;
        if (*n == 0) co_return lines.rest();
        lines.append(std::string_view(buffer.data(), *n));
    }
}

json::Value status(Tunnel& t) {
    auto s = t.status();
    return status_reply(s.kill_switch, s.running, s.socks_port);
}

json::Value stop(Tunnel& t) {
    t.stop();
    return ok_reply();
}

// The tunnel start on the blocking pool; this coroutine waits without holding a pipe worker.
awaitable<Result<void>> run_start(std::shared_ptr<ServiceContext> ctx, std::uint64_t session,
                                  StartParams params) {
    auto job = [ctx, session, params = std::move(params)]() -> awaitable<Result<void>> {
        co_return ctx->tunnel->start(session, params);
    };
    auto started = asio::co_spawn(ctx->blocking, std::move(job), asio::use_awaitable);
    try {
        co_return co_await std::move(started);
    } catch (const std::exception& e) {
        co_return make_error(std::string("start task failed: ") + e.what());
    }
}

awaitable<json::Value> answer(std::string_view line, std::uint64_t session,
                              std::shared_ptr<ServiceContext> ctx) {
    json::Value request = read_request(line);
    const std::string cmd = request_command(request);
    if (cmd == kCmdHello) co_return hello_reply();
    if (cmd == kCmdStatus) co_return status(*ctx->tunnel);
    if (cmd == kCmdStop) co_return stop(*ctx->tunnel);
    if (cmd != kCmdStart) co_return error_reply(kErrUnknownCommand);
    auto params = parse_start(request, ctx->app_file_check);
    if (!params) co_return error_reply(params.error());
    auto starting = run_start(ctx, session, std::move(*params));
    auto outcome = co_await std::move(starting);
    co_return outcome ? ok_reply() : error_reply(outcome.error());
}

}  // namespace

std::uint64_t next_session_number() {
    return g_session_counter.fetch_add(1);
}

awaitable<void> pipe_session(platform::PipeStream conn, std::shared_ptr<ServiceContext> ctx) {
    SessionCount counted(*ctx);
    const std::uint64_t session = next_session_number();
    RequestLines lines(kMaxRequestLine);
    std::vector<char> buffer(kReadBuffer);
    for (;;) {
        auto line = co_await next_line(conn, lines, buffer);
        if (!line || !is_valid_utf8(*line)) break;
        auto answering = answer(*line, session, ctx);
        auto reply = co_await std::move(answering);
        const std::string out = message_line(reply);
        auto written = co_await conn.async_write_all(out);
        if (!written) break;
    }
    ctx->tunnel->release(session);
}

}  // namespace ombrel::service
