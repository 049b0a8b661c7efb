#include "engine/connect.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <span>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/core_process.h"
#include "core/local_ports.h"
#include "core/xray_config.h"
#include "engine/blocking.h"
#include "engine/core_wait.h"
#include "engine/disconnect.h"
#include "engine/exit_lookup.h"
#include "engine/health.h"
#include "engine/persist.h"
#include "engine/sleep.h"
#include "engine/system_proxy_state.h"
#include "engine/system_side.h"
#include "engine/traffic_monitor.h"
#include "engine/tunnel_lane.h"
#include "engine/tunnel_watchdog.h"
#include "net/probes.h"
#include "net/system_proxy.h"
#include "ombrel/common/seams.h"
#include "ombrel/platform/clock.h"
#include "ombrel/platform/paths.h"
#include "state/state.h"
#include "store/log.h"
#include "svc/service_client.h"

namespace ombrel::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr CoreRole kConnectionCore{"", "the core"};
constexpr int kPortPasses = 20;
constexpr auto kPortPause = 50ms;
// The SOCKS inbound gets 4 s from the core's start, measured on the steady clock. One
// deadline rather than a count of sleeps: a timer tick of 15.6 ms would stretch short
// sleeps, and a connect that hangs (a full accept queue) would add its own time to every
// pass; each connect may take only what is left.
constexpr auto kSocksWait = 4s;
constexpr auto kFirstProbe = 8s;
constexpr auto kSecondProbe = 5s;
constexpr int kTunnelProbes = 2;
constexpr auto kTunnelProbe = 6s;

std::optional<Claim> claim(state::StateInner& s, AttemptRequest& request) {
    auto chosen = choose_server(s.subscription, s.probe_history, request.server_id, request.group,
                                request.tried);
    if (!chosen) return std::nullopt;
    Claim c;
    for (const auto& server : s.subscription->servers)
        if (server.id == *chosen) c.server = server;
    c.panel_rules = s.subscription->panel_rules;
    c.dns = s.subscription->dns;
    c.generation = ++s.generation;
    s.status = state::Status::Connecting;
    s.disconnecting = false;
    s.server_id = *chosen;
    s.since.reset();
    s.exit.reset();
    s.error.reset();
    s.proxy_taken.reset();
    s.settings.last_server = *chosen;
    c.settings = s.settings;
    c.old_core = std::exchange(s.core_child, std::nullopt);
    c.pending = std::exchange(s.pending_core, std::nullopt);
    s.connect_target = std::move(request.target);
    return c;
}

// The configured SOCKS and HTTP ports when both come free within about a second, else
// ports the system picks for those still taken; the metrics port is always picked.
asio::awaitable<core::CorePorts> settle_ports(const store::Settings& settings) {
    for (int pass = 0; pass < kPortPasses; ++pass) {
        if (core::port_is_free(settings.socks_port) && core::port_is_free(settings.http_port))
            break;
        co_await sleep_for(kPortPause);
    }
    core::CorePorts ports;
    ports.socks_port =
        core::port_is_free(settings.socks_port) ? settings.socks_port : core::pick_free_port();
    if (settings.http_port == ports.socks_port || !core::port_is_free(settings.http_port))
        ports.http_port = core::pick_free_port();
    else
        ports.http_port = settings.http_port;
    ports.metrics_port = core::pick_free_port();
    co_return ports;
}

// One attempt from its claim on: the core it owns until the commit, and its way out.
class Attempt {
  public:
    Attempt(std::shared_ptr<state::AppState> app, Claim claim)
        : app_(std::move(app)), claim_(std::move(claim)) {}

    // The attempt to its end. An exception on the way ends it like a failure: its core is
    // ended and the record left for the chooser's give-up, never half-connected.
    asio::awaitable<ConnectResult> run();

  private:
    asio::awaitable<ConnectResult> steps();
    bool current() {
        return app_->with_lock(
            [&](state::StateInner& s) { return s.generation == claim_.generation; });
    }
    ConnectResult failed(std::string error) const {
        return ConnectError{ConnectError::Kind::Failed, claim_.server.id, std::move(error),
                            claim_.generation};
    }
    static ConnectResult superseded() {
        return ConnectError{ConnectError::Kind::Superseded, {}, {}, 0};
    }

    // Terminates the core, waits for it and releases it; the state's hold on it goes too
    // while this attempt is still the current one, so that nothing can end the process by
    // that hold once the system may have given its id to another.
    asio::awaitable<void> end_core() {
        if (child_) {
            auto core = std::exchange(child_, std::nullopt);
            co_await run_blocking([&] { core::stop_core(std::move(*core)); });
        }
        app_->with_lock([&](state::StateInner& s) {
            if (s.generation == claim_.generation) s.pending_core.reset();
        });
    }

    asio::awaitable<ConnectResult> start_and_wait_for_core();
    asio::awaitable<ConnectResult> probe_server();
    asio::awaitable<ConnectResult> tun_steps();
    asio::awaitable<ConnectResult> proxy_steps();
    // The proxy take-over on the blocking pool, in one piece with respect to every hand-back
    // (system_side.h): "" when done, the error text ("proxy:{}") when the proxy could not be
    // set, none when superseded before anything was written.
    std::optional<std::string> take_over_proxy();
    asio::awaitable<ConnectResult> commit();

    std::shared_ptr<state::AppState> app_;
    Claim claim_;
    core::CorePorts ports_;
    // The last core start lost one of its ports to another program.
    bool lost_port_ = false;
    std::optional<core::CoreChild> child_;
};

asio::awaitable<ConnectResult> Attempt::run() {
    std::exception_ptr failure;
    try {
        co_return co_await steps();
    } catch (...) {
        failure = std::current_exception();
    }
    co_await end_core();
    co_return failed(failed_job_text(failure));
}

asio::awaitable<ConnectResult> Attempt::steps() {
    // Superseded between its claim and its start (a disconnect right after the connect): it
    // ends the cores its claim took out and leaves no trace of itself.
    if (!current()) {
        if (claim_.pending) core::kill_process(*claim_.pending);
        if (claim_.old_core)
            co_await run_blocking([&] { core::stop_core(std::move(*claim_.old_core)); });
        co_return superseded();
    }
    persist_settings(*app_);
    state::publish_state(*app_);
    if (claim_.pending) core::kill_process(*claim_.pending);
    if (claim_.old_core)
        co_await run_blocking([&] { core::stop_core(std::move(*claim_.old_core)); });

    ports_ = co_await settle_ports(claim_.settings);
    auto started = co_await start_and_wait_for_core();
    // Another program took a port between the check and the core's start, or listens there
    // beside the core: again, on ports that the system picks. The lost start's core has been
    // ended; one superseded meanwhile starts nothing more.
    for (int starts = 1; started && lost_port_; ++starts) {
        if (!current()) co_return superseded();
        if (!may_start_again(starts, app_->log_ring, kConnectionCore)) break;
        auto picked = core::pick_free_ports(3);
        if (picked.size() != 3) break;
        ports_ = {picked[0], picked[1], picked[2]};
        started = co_await start_and_wait_for_core();
    }
    if (started) co_return started;
    if (auto out = co_await probe_server()) co_return out;
    if (claim_.settings.mode == "tun") {
        if (auto out = co_await tun_steps()) co_return out;
    } else if (claim_.settings.mode == "proxy") {
        if (auto out = co_await proxy_steps()) co_return out;
    }
    co_return co_await commit();
}

asio::awaitable<ConnectResult> Attempt::start_and_wait_for_core() {
    lost_port_ = false;
    const std::uint16_t ports[] = {ports_.socks_port, ports_.http_port, ports_.metrics_port};
    co_await reach_core_start_seam("connect: core starting", ports);
    auto config =
        core::build_xray_config(claim_.server.outbound.value(), claim_.panel_rules, claim_.dns,
                                ports_, claim_.settings.route_proxy, claim_.settings.route_direct);
    // The start writes the configuration into the core's standard input: a blocking write.
    std::optional<Result<core::CoreChild>> started;
    co_await run_blocking(
        [&] { started.emplace(core::start_core(app_->core_dir, config, app_->log_ring, "core")); });
    if (!*started) co_return failed(started->error());
    child_.emplace(std::move(*started).value());
    child_->ports = ports_;

    bool held = app_->with_lock([&](state::StateInner& s) {
        if (s.generation != claim_.generation) return false;
        s.pending_core = child_->pending();
        return true;
    });
    if (!held) {
        co_await end_core();
        co_return superseded();
    }

    // What answers must be our core alone: another program at the SOCKS or HTTP port, in its
    // place or beside it, would carry the probes or the user's traffic.
    const auto waited = co_await wait_for_core_start(
        *child_, ports, std::span(ports, 2), std::chrono::steady_clock::now() + kSocksWait,
        [this] { return current(); }, app_->log_ring, kConnectionCore);
    lost_port_ = waited.lost_port != 0;
    switch (waited.wait) {
        case CoreWait::accepting:
            if (!lost_port_) co_return std::nullopt;
            co_await end_core();
            co_return failed("core_exited");
        case CoreWait::unwanted:
            co_await end_core();
            co_return superseded();
        case CoreWait::exited:
            child_.reset();
            co_await end_core();
            co_return failed("core_exited");
        case CoreWait::timed_out:
            co_await end_core();
            co_return failed("core_timeout");
    }
    co_return std::nullopt;
}

asio::awaitable<ConnectResult> Attempt::probe_server() {
    auto answer = co_await net::probe_via_proxy(ports_.socks_port, kFirstProbe);
    if (!answer && current())
        answer = co_await net::probe_via_proxy(ports_.socks_port, kSecondProbe);
    if (!current()) {
        co_await end_core();
        co_return superseded();
    }
    if (!answer) {
        co_await end_core();
        co_return failed("server_unreachable");
    }
    co_return std::nullopt;
}

asio::awaitable<ConnectResult> Attempt::tun_steps() {
    std::optional<std::filesystem::path> self;
    if (auto path = platform::program_path()) self = std::move(path).value();
    auto apps = svc::direct_app_paths({self, app_->core_dir / platform::exe_name("xray")});

    // The start is made under the tunnel lane and only while this attempt is still the
    // current one, checked right before it is sent: a disconnect or a connect decided after it
    // either finds the tunnel it made (and ends or replaces it after it), or it sends nothing.
    enum class Started { yes, superseded, failed };
    Started outcome = Started::failed;
    bool changed = false;
    std::string error;
    try {
        co_await run_blocking([&] {
            seams::reach("connect: tunnel start decided");
            const TunnelLane lane = lock_tunnel_lane();
            struct Taken {
                bool current = false;
                svc::TunParams params;
                state::TunnelRecord::Held held;  // what the record held before the start
            };
            Taken taken = app_->with_lock([&](state::StateInner& s) {
                Taken t;
                if (s.generation != claim_.generation) return t;
                t.current = true;
                t.params = {ports_.socks_port, claim_.settings.kill_switch,
                            core::server_domains(s.subscription), std::move(apps)};
                t.held = state::take_tunnel(s, lane, t.params.kill_switch);
                return t;
            });
            if (!taken.current) {
                outcome = Started::superseded;
                return;
            }
            std::optional<svc::TunSession> previous;
            if (auto* owned = std::get_if<state::TunnelOwned>(&taken.held))
                previous = std::move(owned->session);
            changed = !previous || previous->params != taken.params;
            const bool kill_switch = taken.params.kill_switch;
            svc::StartOptions options{tunnel_name(claim_.generation), [this] { return current(); }};
            auto started = svc::start_service_blocking(std::move(taken.params), std::move(previous),
                                                       svc::service_access(), options);
            if (!started.session) {
                error = started.session.error();
                outcome = error == svc::kStartNotWanted ? Started::superseded : Started::failed;
                app_->with_lock([&](state::StateInner& s) {
                    if (started.kept) {
                        // Refused over the kept connection, which stands: the service keeps the
                        // tunnel as that connection's, and so does the record.
                        state::own_tunnel(s, lane, std::move(*started.kept));
                    } else if (!started.sent) {
                        // Nothing reached the service: it holds what it held.
                        state::put_tunnel_back(s, lane, std::move(taken.held));
                    } else if (error == "service_missing") {
                        state::nothing_held(s, lane);  // its filters went with it
                    } else {
                        // Carried out before a reply was lost, or not at all: a block may be in
                        // force where one was, or where this start asked for one (a failed
                        // start keeps an armed block in force rather than open the machine up),
                        // and a block this start asked for is kept.
                        state::tunnel_unknown(s, lane, s.tunnel.may_block(), kill_switch);
                    }
                });
                return;
            }
            changed = changed || started.new_connection;
            std::optional<svc::TunSession> session(std::move(*started.session));
            outcome = app_->with_lock([&](state::StateInner& s) {
                state::own_tunnel(s, lane, std::move(*session));
                session.reset();
                if (s.generation == claim_.generation) return Started::yes;
                // Whoever moved the generation on owns the tunnel now: it stops it, or replaces
                // it, under the lane after this. The session is let go of: its block, when it
                // has one, stays kept until then, with its name.
                session = state::let_go_of_tunnel(s, lane, false);
                return Started::superseded;
            });
            // Closed under the lane: its end is an exchange with the service too.
            session.reset();
        });
    } catch (...) {
        outcome = Started::failed;
        error = failed_job_text(std::current_exception());
    }
    if (outcome == Started::failed) {
        co_await end_core();
        co_return failed("tun:" + error);
    }
    if (outcome == Started::superseded) {
        co_await end_core();
        co_return superseded();
    }

    if (changed) {
        store::log_app(app_->log_ring, std::string("TUN mode on (kill switch ") +
                                           (claim_.settings.kill_switch ? "on" : "off") + ")");
        bool traffic = false;
        for (int i = 0; i < kTunnelProbes && !traffic; ++i)
            traffic = (co_await net::probe_via_proxy(ports_.socks_port, kTunnelProbe)).has_value();
        if (!traffic) {
            // A newer connect or a disconnect owns the tunnel by now; its "stop" is theirs.
            if (!current()) {
                co_await end_core();
                co_return superseded();
            }
            store::log_app_str(app_->log_ring,
                               "no traffic through the tunnel; TUN mode turned off");
            co_await run_blocking([&] { tunnel_teardown(*app_, false, claim_.generation); });
            co_await end_core();
            co_return failed("tun:no_traffic");
        }
    }

    // A system proxy of ours from an earlier connection in proxy mode goes back to the user.
    bool is_current = false;
    co_await run_blocking([&] {
        auto side = lock_system_side();
        struct Proxy {
            bool current = false;
            std::optional<store::ProxyBackup> backup;
            std::optional<std::uint16_t> port;
        };
        Proxy p = app_->with_lock([&](state::StateInner& s) {
            Proxy t;
            if (s.generation != claim_.generation) return t;
            t.current = true;
            if (s.proxy_port) {
                t.port = std::exchange(s.proxy_port, std::nullopt);
                t.backup = std::exchange(s.settings.proxy_backup, std::nullopt);
            }
            return t;
        });
        if (p.port) restore_proxy_and_log(*app_, std::move(p.backup), p.port);
        is_current = p.current;
    });
    if (!is_current) {
        co_await end_core();
        co_return superseded();
    }
    co_return std::nullopt;
}

asio::awaitable<ConnectResult> Attempt::proxy_steps() {
    // Whatever of a tunnel this run's earlier commands may have left at the service (a kept
    // session, a block no connection owns, a start that was overtaken while it was there)
    // would leave a proxy-mode connection "on" with the internet shut or going elsewhere. It
    // is decided under the tunnel lane, after every exchange decided before this attempt, so
    // that what such an exchange left is known by then; the service is asked only where the
    // record cannot know.
    TunnelTeardown left;
    co_await run_blocking(
        [&] { left = tunnel_teardown(*app_, false, claim_.generation, WhenNothingHeld::leave); });
    if (!current()) {
        co_await end_core();
        co_return superseded();
    }
    // A service that could not be asked, or did not stop what it holds, may keep the machine
    // blocked or its traffic in the tunnel: "on" would not be true. The connection ends as the
    // service's failure, showing the block where one may remain; the tunnel check follows
    // the service until it answers.
    if (!left.error.empty()) {
        co_await end_core();
        co_return failed("tun:" + left.error);
    }

    std::optional<std::string> outcome;  // none: superseded
    co_await run_blocking([&] { outcome = take_over_proxy(); });
    if (!outcome) {
        co_await end_core();
        co_return superseded();
    }
    if (!outcome->empty()) {
        co_await end_core();
        co_return failed(std::move(*outcome));
    }
    store::log_app(app_->log_ring,
                   "system proxy set to 127.0.0.1:" + std::to_string(ports_.http_port));
    co_return std::nullopt;
}

std::optional<std::string> Attempt::take_over_proxy() {
    auto side = lock_system_side();
    struct Held {
        bool current = false;
        bool backup = false;
    };
    Held held = app_->with_lock([&](state::StateInner& s) {
        return Held{s.generation == claim_.generation,
                    s.settings.proxy_backup.has_value() && !s.proxy_backup_unjudged};
    });
    if (!held.current) return std::nullopt;
    if (!held.backup) {
        // Read outside the state lock; a failed read saves nothing, and the hand-back then
        // switches our proxy off instead of writing back a guess. A backup the start could
        // not judge stands only while the proxy is still the one a run of ours left
        // behind; otherwise the proxy now in force is the user's. A proxy of ours left
        // behind is never saved as the user's: every later hand-back would put back a
        // port that nobody serves.
        auto current = net::read_system_proxy();
        const bool ours_left =
            current && net::proxy_left_behind(*current, claim_.settings.http_port);
        enum class Saved { superseded, kept, saved, ours };
        Saved saved = app_->with_lock([&](state::StateInner& s) {
            if (s.generation != claim_.generation) return Saved::superseded;
            if (!current) return Saved::kept;
            if (s.proxy_backup_unjudged && s.settings.proxy_backup) {
                s.proxy_backup_unjudged = false;
                if (ours_left) return Saved::kept;
                s.settings.proxy_backup.reset();
            }
            if (s.settings.proxy_backup) return Saved::kept;
            if (ours_left) return Saved::ours;
            s.settings.proxy_backup = std::move(current).value();
            return Saved::saved;
        });
        if (saved == Saved::superseded) return std::nullopt;
        if (saved == Saved::ours)
            store::log_app_str(app_->log_ring,
                               "system proxy: a proxy of ours left behind is not saved as the user's");
    }
    persist_settings(*app_);
    if (auto enabled = net::enable_system_proxy(ports_.http_port); !enabled)
        return "proxy:" + enabled.error();
    // Recorded whatever the generation says by now, so that whoever hands the proxy back
    // next finds it.
    app_->with_lock([&](state::StateInner& s) { s.proxy_port = ports_.http_port; });
    return std::string();
}

asio::awaitable<ConnectResult> Attempt::commit() {
    std::optional<core::CoreChild> replaced;
    bool committed = app_->with_lock([&](state::StateInner& s) {
        if (s.generation != claim_.generation) return false;
        s.pending_core.reset();
        replaced = std::exchange(s.core_child, std::move(child_));
        child_.reset();
        s.status = state::Status::On;
        s.since = platform::unix_now() * 1000;
        return true;
    });
    replaced.reset();  // terminated without a wait
    if (!committed) {
        co_await end_core();
        co_return superseded();
    }

    state::publish_state(*app_);
    store::log_app(app_->log_ring,
                   "connected (socks 127.0.0.1:" + std::to_string(ports_.socks_port) +
                       ", http 127.0.0.1:" + std::to_string(ports_.http_port) + ")");
    auto executor = co_await asio::this_coro::executor;
    const auto generation = claim_.generation;
    asio::co_spawn(
        executor,
        lookup_exit_after_connect(app_, generation, claim_.settings.lang, ports_.socks_port),
        asio::detached);
    asio::co_spawn(executor, traffic_monitor(app_, generation, ports_.metrics_port),
                   asio::detached);
    asio::co_spawn(executor,
                   tunnel_watchdog(app_, generation, ports_.socks_port,
                                   claim_.settings.mode == "tun"),
                   asio::detached);
    co_return std::nullopt;
}

}  // namespace

std::variant<Claim, ConnectError> claim_attempt(state::AppState& app, AttemptRequest request) {
    auto claimed = app.with_lock([&](state::StateInner& s) -> std::variant<Claim, ConnectError> {
        // A later command, or a disconnect, has superseded the decision behind this attempt:
        // its claim would undo what the user asked for since.
        if (request.expected_generation &&
            (s.generation != *request.expected_generation || s.disconnecting))
            return ConnectError{ConnectError::Kind::Superseded, {}, {}, 0};
        if (auto claimed = claim(s, request)) return std::move(*claimed);
        return ConnectError{ConnectError::Kind::NoCandidate, {}, "no_server", 0};
    });
    // Logged where the claim is made, so that the log keeps the order of the decisions.
    if (auto* made = std::get_if<Claim>(&claimed))
        store::log_app(app.log_ring,
                       "connecting to " + made->server.remark + " (" + made->server.protocol + ")");
    return claimed;
}

asio::awaitable<ConnectResult> run_attempt(std::shared_ptr<state::AppState> app, Claim claim) {
    Attempt attempt(std::move(app), std::move(claim));
    co_return co_await attempt.run();
}

}  // namespace ombrel::engine
