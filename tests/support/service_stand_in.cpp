#include "support/service_stand_in.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ombrel/common/service_protocol.h"
#include "ombrel/platform/pipe.h"
#include "support/pipe_stand_in.h"
#include "support/sandbox.h"

namespace ombrel::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Everything runs on the stand-in's one thread; `mutex` guards what the test reads.
struct ServiceStandIn::State {
    Options options;
    mutable std::mutex mutex;
    Tunnel tunnel;
    std::vector<std::string> history;
    std::vector<std::string> received;
    bool hold = false;
    bool held = false;
    std::optional<std::string> start_error;
    std::optional<std::string> refusal;  // of the next start alone
    int stops_failing = 0;
    std::string stop_error;
    bool down = false;
    // Stopped as a whole: requests are still read and queue up at the tunnel lock, and what
    // needs no turn waits for the thaw as well.
    bool frozen = false;

    // The tunnel lock: turns taken in arrival order.
    std::deque<std::uint64_t> turns;
    std::uint64_t next_turn = 1;
    // The service process's run: a restart or an outage begins the next, and what a
    // connection of an earlier run still waits for is never carried out.
    int run = 0;

    std::optional<PipeStandIn> server;  // last: its sessions end before the rest goes

    void note(std::string line) {
        std::lock_guard lock(mutex);
        history.push_back(std::move(line));
    }

    asio::awaitable<void> pause() {
        asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
        co_await timer.async_wait(asio::use_awaitable);
    }

    // Waits for this request's turn at the tunnel lock, as the service's requests wait for
    // each other; a start that comes to its turn waits further while starts are held. While
    // frozen, no turn comes: the queue keeps the order of arrival for the thaw. False when
    // the service restarted or went down meanwhile: the request is gone with the run it came
    // in.
    asio::awaitable<bool> take_turn(bool start, int of_run) {
        if (run != of_run) co_return false;  // a restart has emptied the queue: none to take
        const std::uint64_t mine = next_turn++;
        turns.push_back(mine);
        for (;;) {
            if (run != of_run) co_return false;
            if (turns.front() == mine) {
                std::lock_guard lock(mutex);
                if (!frozen) {
                    held = start && hold;
                    if (!held) break;
                }
            }
            co_await pause();
        }
        co_return true;
    }

    // Waits while frozen, for what needs no turn ("hello"); false as take_turn.
    asio::awaitable<bool> thawed(int of_run) {
        for (;;) {
            if (run != of_run) co_return false;
            {
                std::lock_guard lock(mutex);
                if (!frozen) co_return true;
            }
            co_await pause();
        }
    }
    void end_turn() { turns.pop_front(); }

    std::string stop(int connection, const std::optional<std::string>& name) {
        std::lock_guard lock(mutex);
        std::string line = "stop " + std::to_string(connection) + (name ? " named" : "") + ": ";
        if (stops_failing > 0) {
            --stops_failing;
            history.push_back(line + "failed");
            return message_line(error_reply(stop_error));
        }
        if (name && options.names && (tunnel.name.empty() || tunnel.name != *name)) {
            history.push_back(line + "refused");
            return message_line(named_stop_reply(false));
        }
        const bool any = tunnel.running || tunnel.kill_switch;
        history.push_back(line + (any ? "ended the tunnel of " + std::to_string(tunnel.owner)
                                      : std::string("nothing running")));
        tunnel.running = false;
        tunnel.kill_switch = false;
        tunnel.owner = 0;
        if (name && options.names) return message_line(named_stop_reply(true));
        return message_line(ok_reply());
    }

    std::string start(int connection, const json::Value& request) {
        auto params = read_start_request(request);
        if (!params) return message_line(error_reply(params.error()));
        std::lock_guard lock(mutex);
        tunnel.owner = connection;
        tunnel.name = options.names ? tunnel_member(request).value_or("") : "";
        std::string line = "start " + std::to_string(connection) + ": ";
        if (refusal) {
            // As a kill switch that cannot be armed over a tunnel that runs on: nothing else
            // changes.
            history.push_back(line + "refused " + *refusal);
            return message_line(error_reply(*std::exchange(refusal, std::nullopt)));
        }
        tunnel.socks_port = params->socks_port;
        if (start_error) {
            // As a restart that fails: no tunnel; an armed block stays while one is asked for.
            tunnel.running = false;
            tunnel.kill_switch = tunnel.kill_switch && params->kill_switch;
            history.push_back(line + *start_error);
            return message_line(error_reply(*start_error));
        }
        tunnel.running = true;
        tunnel.kill_switch = params->kill_switch;
        history.push_back(line + "ok" + (params->kill_switch ? " kill switch" : ""));
        return message_line(ok_reply());
    }

    std::string status() {
        std::lock_guard lock(mutex);
        return message_line(status_reply(tunnel.kill_switch, tunnel.running, tunnel.socks_port,
                                         options.names ? tunnel.name : std::string()));
    }

    // The owner's connection has ended: its tunnel goes, unless the kill switch holds it.
    void release(int connection) {
        std::lock_guard lock(mutex);
        if (tunnel.owner != connection) return;
        tunnel.owner = 0;
        if (tunnel.kill_switch) {
            history.push_back("end " + std::to_string(connection) + ": block kept");
            return;
        }
        tunnel.running = false;
        history.push_back("end " + std::to_string(connection) + ": tunnel removed");
    }

    // The reply; none when the service restarted or went down before the request's turn
    // came.
    asio::awaitable<std::optional<std::string>> answer(int connection, const std::string& line,
                                                       int of_run) {
        json::Value request = read_request(line);
        const std::string cmd = request_command(request);
        if (cmd != kCmdStart && cmd != kCmdStop && cmd != kCmdStatus) {
            auto waiting = thawed(of_run);
            const bool resumed = co_await std::move(waiting);
            if (!resumed) co_return std::nullopt;
            if (cmd == kCmdHello) co_return message_line(hello_reply());
            co_return message_line(error_reply(kErrUnknownCommand));
        }
        auto turn = take_turn(cmd == kCmdStart, of_run);
        const bool taken = co_await std::move(turn);
        if (!taken) co_return std::nullopt;
        std::string reply = cmd == kCmdStart  ? start(connection, request)
                            : cmd == kCmdStop ? stop(connection, tunnel_member(request))
                                              : status();
        end_turn();
        co_return reply;
    }

    asio::awaitable<void> session(platform::PipeStream& stream, int n) {
        const int of_run = run;
        PipeLines lines(stream);
        for (;;) {
            auto line = co_await lines.next();
            if (!line) break;
            {
                std::lock_guard lock(mutex);
                received.push_back(std::to_string(n) + " " + *line);
            }
            auto answering = answer(n, *line, of_run);
            std::optional<std::string> reply = co_await std::move(answering);
            if (!reply) break;
            auto written = co_await stream.async_write_all(*reply);
            if (!written) break;
        }
        // The end of a connection waits for its turn, as the service's does; after a restart
        // there is nothing of it left to end. The end of one whose client gave up while frozen
        // comes after its request, carried out late, as the service reads it only then.
        auto turn = take_turn(false, of_run);
        const bool taken = co_await std::move(turn);
        if (!taken) co_return;
        release(n);
        end_turn();
    }

    // On the stand-in's thread, before the connections are closed: the process ends, with
    // what it had queued, its tunnel and its filters; the one after it is not frozen.
    void end_run(const char* what) {
        ++run;
        turns.clear();
        std::lock_guard lock(mutex);
        held = false;
        frozen = false;
        tunnel = Tunnel{};
        if (what) history.push_back(what);
    }
};

ServiceStandIn::ServiceStandIn(Options options) : state_(std::make_shared<State>()) {
    state_->options = options;
    State* s = state_.get();
    state_->server.emplace(
        [s](platform::PipeStream& stream, int n) { return s->session(stream, n); });
}

ServiceStandIn::~ServiceStandIn() {
    release_starts();
    // A frozen service's sessions never end by themselves: what they queued is dropped, as
    // by a frozen process that is ended, so that the end need not wait for them.
    State* s = state_.get();
    if (frozen()) s->server->end_connections([s] { s->end_run(nullptr); });
    state_->server.reset();
}

ServiceStandIn::Tunnel ServiceStandIn::tunnel() const {
    std::lock_guard lock(state_->mutex);
    return state_->tunnel;
}

std::vector<std::string> ServiceStandIn::history() const {
    std::lock_guard lock(state_->mutex);
    return state_->history;
}

std::vector<std::string> ServiceStandIn::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

bool ServiceStandIn::wait_for(const std::function<bool()>& condition,
                              std::chrono::milliseconds limit) const {
    return test::wait_for(condition, limit);
}

void ServiceStandIn::hold_starts() {
    std::lock_guard lock(state_->mutex);
    state_->hold = true;
}

void ServiceStandIn::release_starts() {
    std::lock_guard lock(state_->mutex);
    state_->hold = false;
}

bool ServiceStandIn::start_held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

void ServiceStandIn::tunnel_dies() {
    std::lock_guard lock(state_->mutex);
    state_->tunnel.running = false;
    state_->history.push_back("sing-box exited");
}

void ServiceStandIn::restart() {
    State* s = state_.get();
    s->server->end_connections([s] { s->end_run("restarted"); });
}

void ServiceStandIn::go_down() {
    State* s = state_.get();
    {
        std::lock_guard lock(s->mutex);
        if (s->down) return;
        s->down = true;
    }
    s->server->go_down([s] { s->end_run("went down"); });
}

void ServiceStandIn::come_back() {
    State* s = state_.get();
    {
        std::lock_guard lock(s->mutex);
        if (!s->down) return;
        s->down = false;
        s->history.push_back("came back");  // before a new connection can be carried out
    }
    s->server->come_back();
}

void ServiceStandIn::freeze() {
    std::lock_guard lock(state_->mutex);
    if (state_->frozen) return;
    state_->frozen = true;
    state_->history.push_back("froze");
}

void ServiceStandIn::thaw() {
    std::lock_guard lock(state_->mutex);
    if (!state_->frozen) return;
    state_->frozen = false;
    state_->history.push_back("thawed");
}

bool ServiceStandIn::frozen() const {
    std::lock_guard lock(state_->mutex);
    return state_->frozen;
}

void ServiceStandIn::refuse_next_start(std::string error) {
    std::lock_guard lock(state_->mutex);
    state_->refusal = std::move(error);
}

void ServiceStandIn::fail_stops(int count, std::string error) {
    std::lock_guard lock(state_->mutex);
    state_->stops_failing = count;
    state_->stop_error = std::move(error);
}

void ServiceStandIn::set_tunnel(Tunnel tunnel) {
    std::lock_guard lock(state_->mutex);
    state_->tunnel = std::move(tunnel);
    state_->history.push_back("tunnel set");
}

void ServiceStandIn::fail_starts(std::optional<std::string> error) {
    std::lock_guard lock(state_->mutex);
    state_->start_error = std::move(error);
}

}  // namespace ombrel::test
