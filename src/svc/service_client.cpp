#include "svc/service_client.h"

#include <array>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ombrel/common/seams.h"
#include "ombrel/common/text.h"
#include "ombrel/platform/elevation.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/pipe.h"

namespace ombrel::svc {

// The connection's own I/O context drives its reads and writes, so that each exchange can
// stop at its time limit without a runtime of the caller's.
struct ServiceConnection::Impl {
    boost::asio::io_context io;
    std::optional<platform::PipeStream> pipe;  // destroyed before io
    // The connection failed under an exchange (a write or read error, the service's end of it
    // closed, or no reply in time): nothing more can go over it.
    bool lost = false;
    // The last exchange got the service's reply, a JSON line, whether it said ok or not.
    bool answered = false;
};

ServiceConnection::ServiceConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServiceConnection::ServiceConnection(ServiceConnection&&) noexcept = default;
ServiceConnection& ServiceConnection::operator=(ServiceConnection&&) noexcept = default;
ServiceConnection::~ServiceConnection() = default;

bool ServiceConnection::lost() const { return impl_->lost; }
bool ServiceConnection::answered() const { return impl_->answered; }

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kOpenAttempts = 20;
constexpr auto kOpenPause = 100ms;
constexpr std::size_t kReadChunk = 8192;

json::Value command(std::string_view name) {
    return json::Value::object({{"cmd", name}});
}

// The reply line: up to and including the first line feed, or what arrived before the end
// of the stream. nullopt when the limit passed first.
std::optional<Result<std::string>> write_and_read_line(ServiceConnection::Impl& c,
                                                       const std::string& request,
                                                       std::chrono::milliseconds limit) {
    std::optional<Result<std::string>> outcome;
    c.io.restart();
    asio::co_spawn(
        c.io,
        [&]() -> asio::awaitable<void> {
            if (auto written = co_await c.pipe->async_write_all(request); !written) {
                outcome = std::move(written).take_error();
                co_return;
            }
            std::string line;
            std::array<char, kReadChunk> chunk;
            for (;;) {
                auto n = co_await c.pipe->async_read_some(chunk);
                if (!n) {
                    outcome = std::move(n).take_error();
                    co_return;
                }
                if (*n == 0) break;
                if (const void* lf = std::memchr(chunk.data(), '\n', *n)) {
                    line.append(chunk.data(), static_cast<const char*>(lf) - chunk.data() + 1);
                    break;
                }
                line.append(chunk.data(), *n);
            }
            outcome = std::move(line);
        },
        asio::detached);
    c.io.run_for(limit);
    if (!outcome) {
        // The operations still wait; closing ends them, and running them out lets the
        // coroutine finish before the locals it uses go away.
        c.pipe->cancel();
        c.pipe->close();
        c.io.run();
        return std::nullopt;
    }
    return outcome;
}

// The reply line read; `answered` tells whether it was the service's reply at all.
Result<json::Value> reply_from_line(const std::string& line, bool& answered) {
    if (!is_valid_utf8(line)) return make_error("stream did not contain valid UTF-8");
    auto reply = json::parse(line);
    if (!reply) return make_error("service_bad_reply");
    answered = true;
    if (json::bool_member(*reply, "ok").value_or(false)) return std::move(*reply);
    if (auto error = json::string_member(*reply, "error")) return make_error(std::string(*error));
    return make_error("service_error");
}

}  // namespace

namespace {
std::mutex access_mutex;
ServiceAccess& access_in_use() {
    static ServiceAccess access{
        [](const platform::PipeStream& pipe) { return pipe.peer_is_privileged().value_or(false); }};
    return access;
}
}  // namespace

ServiceAccess service_access() {
    std::lock_guard lock(access_mutex);
    return access_in_use();
}

ServiceAccess set_service_access(ServiceAccess access) {
    std::lock_guard lock(access_mutex);
    return std::exchange(access_in_use(), std::move(access));
}

Result<ServiceConnection> connect_pipe(const ServiceAccess& access) {
    std::string last_error;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        auto impl = std::make_unique<ServiceConnection::Impl>();
        auto opened = platform::pipe_connect(impl->io.get_executor(), kPipeName,
                                             platform::PipeShare::read_write_delete);
        if (opened) {
            impl->pipe.emplace(std::move(opened).value());
            if (!access.is_service || !access.is_service(*impl->pipe))
                return make_error("service_untrusted");
            return ServiceConnection(std::move(impl));
        }
        const auto& failure = opened.error();
        if (failure.kind == platform::PipeConnectFailure::not_found)
            return make_error("service_missing");
        last_error = failure.text;
        std::this_thread::sleep_for(kOpenPause);
    }
    return make_error("service_busy:" + last_error);
}

Result<json::Value> pipe_exchange(ServiceConnection& connection, const json::Value& request,
                                  std::chrono::milliseconds limit) {
    auto& c = connection.impl();
    c.answered = false;
    auto line = write_and_read_line(c, message_line(request), limit);
    // A reply line always ends with its line feed: without one, the service closed its end.
    c.lost = !line || !*line || !(*line)->ends_with('\n');
    if (!line) return make_error(std::string(kServiceTimeout));
    if (!*line) return std::move(*line).take_error();
    bool answered = false;
    auto reply = reply_from_line(**line, answered);
    c.answered = answered && !c.lost;
    return reply;
}

Result<json::Value> service_call(const json::Value& request, std::chrono::milliseconds limit,
                                 const ServiceAccess& access) {
    auto connection = connect_pipe(access);
    if (!connection) return std::move(connection).take_error();
    return pipe_exchange(*connection, request, limit);  // closed when it goes
}

Result<std::string> service_hello(const ServiceAccess& access) {
    auto reply = service_call(command(kCmdHello), access.hello_limit, access);
    if (!reply) return std::move(reply).take_error();
    return std::string(json::string_member(*reply, "version").value_or(""));
}

Result<json::Value> service_status(const ServiceAccess& access) {
    return service_call(command(kCmdStatus), access.hello_limit, access);
}

ServiceStatus read_service_status(const json::Value& reply) {
    return ServiceStatus{json::bool_member(reply, "running").value_or(false),
                         json::bool_member(reply, "kill_switch").value_or(false),
                         tunnel_member(reply).value_or("")};
}

Result<ServiceStatus> service_tunnel_status(const ServiceAccess& access) {
    auto reply = service_status(access);
    if (!reply) return std::move(reply).take_error();
    return read_service_status(*reply);
}

Result<void> service_stop(const ServiceAccess& access) {
    auto reply = service_call(stop_request(), access.request_limit, access);
    if (!reply) return std::move(reply).take_error();
    return {};
}

Result<bool> service_stop_named(std::string_view tunnel, const ServiceAccess& access) {
    auto reply = service_call(stop_request(tunnel), access.request_limit, access);
    if (!reply) return std::move(reply).take_error();
    return json::bool_member(*reply, "stopped").value_or(true);
}

Result<void> service_start_call(TunSession& session, const TunParams& params,
                                const ServiceAccess& access) {
    auto reply = pipe_exchange(session.connection, start_request(params, session.tunnel),
                               access.start_limit);
    if (!reply) return std::move(reply).take_error();
    session.params = params;
    return {};
}

TunnelStart start_service_blocking(TunParams params, std::optional<TunSession> previous,
                                   const ServiceAccess& access, const StartOptions& options) {
    TunnelStart out{make_error(std::string(kStartNotWanted))};  // each way out sets its own
    if (previous) {
        previous->tunnel = options.tunnel;
        out.sent = true;
        auto started = service_start_call(*previous, params, access);
        if (started) {
            out.session = std::move(*previous);
            return out;
        }
        out.session = std::move(started).take_error();
        if (previous->connection.answered()) {
            // The service's own answer over a connection that stands: it keeps its tunnel as it
            // had it, owned by this connection, which a new one would only take over to hear the
            // same answer. Closing it would end the tunnel the change could not change.
            out.kept = std::move(previous);
            return out;
        }
        out.lost = previous->connection.lost();
        // Its ownership ends before a new connection can take the tunnel over.
        previous.reset();
        // A connection that the service ended is made again where the caller asks for that
        // alone; one that ran out of time would only wait as long on a new one.
        const bool ended = out.lost && out.session.error() != kServiceTimeout;
        if (options.again_only_when_lost && !ended) return out;
    }
    auto connection = connect_pipe(access);
    out.lost = false;
    if (!connection) {
        out.session = std::move(connection).take_error();
        return out;
    }
    seams::reach("tunnel start: connected");
    if (options.still_wanted && !options.still_wanted()) {
        out.session = make_error(std::string(kStartNotWanted));
        return out;
    }
    out.sent = true;
    out.new_connection = true;
    auto reply = pipe_exchange(*connection, start_request(params, options.tunnel),
                               access.start_limit);
    if (!reply) {
        out.lost = connection->lost();
        out.session = std::move(reply).take_error();
        return out;
    }
    out.session = TunSession{std::move(params), std::move(*connection), options.tunnel};
    return out;
}

std::filesystem::path bundled_service_program(const std::filesystem::path& resource_dir) {
    return resource_dir / "service" / platform::exe_name("ombrel-svc");
}

std::optional<std::string> installer_failure(const platform::ElevatedRun& run) {
    if (!run.started) {
        if (run.cancelled) return "service_install_cancelled";
        return "service_install:" + run.error;
    }
    if (run.exit_code != 0) return "service_install:exit " + std::to_string(run.exit_code);
    return std::nullopt;
}

Result<void> install_service_blocking(const std::filesystem::path& resource_dir,
                                      const ServiceAccess& access) {
    const auto program = bundled_service_program(resource_dir);
    if (auto failure = installer_failure(platform::run_elevated_and_wait(program, "install")))
        return make_error(std::move(*failure));
    for (int attempt = 0; attempt < access.install_hello_tries; ++attempt) {
        if (service_hello(access)) return {};
        std::this_thread::sleep_for(access.install_hello_pause);
    }
    return make_error("service_install:not responding");
}

std::vector<std::string> direct_app_paths(
    const std::vector<std::optional<std::filesystem::path>>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths)
        if (path) out.push_back(platform::simplify_path(*path));
    return out;
}

}  // namespace ombrel::svc
