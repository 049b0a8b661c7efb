#include "engine/tunnel_watchdog.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "state/state.h"
#include "engine/blocking.h"
#include "engine/connect.h"
#include "engine/disconnect.h"
#include "engine/health.h"
#include "engine/tunnel_lane.h"
#include "net/probes.h"
#include "net/system_proxy.h"
#include "store/log.h"

namespace ombrel::engine {
namespace {

namespace asio = boost::asio;
using state::AppState;
using state::StateInner;
using state::Status;

bool connection_is(AppState& app, std::uint64_t generation) {
    return app.with_lock(
        [&](StateInner& s) { return s.generation == generation && s.status == Status::On; });
}

// The connection of `generation` ends as `error`, and the user is told; nothing when another
// action has raised the generation first (that action owns the clean-up).
void give_up(AppState& app, std::uint64_t generation, const std::string& server_id,
             const std::string& error, net::ProxyPlatform& platform) {
    auto lang = end_unreachable(app, generation, server_id, platform, error);
    if (!lang) return;
    state::notify(app, state::notice::Disconnected{*lang == "en" ? "The server stopped responding."
                                                                 : "Сервер перестал отвечать."});
}

enum class Round { go_on, end };

// What a tunnel that is gone under a live server is called when it cannot be made again: the
// service that is not there, or a tunnel that carries nothing.
std::string tunnel_gone_error(bool service_missing) {
    return service_missing ? "tun:service_missing" : "tun:no_traffic";
}

}  // namespace

asio::awaitable<std::optional<ConnectError>> connect_again(std::shared_ptr<state::AppState> app,
                                                           std::uint64_t generation,
                                                           std::string server_id, std::string why) {
    state::ConnectTarget target;
    target.server_id = server_id;
    auto claimed =
        claim_attempt(*app, AttemptRequest{server_id, std::nullopt, {}, target, generation});
    if (auto* refused = std::get_if<ConnectError>(&claimed)) {
        if (refused->kind == ConnectError::Kind::Superseded) co_return std::nullopt;
        // The server has left the list: nothing was claimed.
        co_return ConnectError{ConnectError::Kind::Failed, server_id, {}, generation};
    }
    Claim claim = std::move(std::get<Claim>(claimed));
    const std::uint64_t made = claim.generation;
    app->with_lock([&](StateInner& s) { s.restarted_connection = made; });
    // Told once the claim stands: a disconnect that came first refuses it, and nothing is
    // made again then.
    const std::string label =
        app->with_lock([&](StateInner& s) { return server_label(s.subscription, server_id); });
    store::log_app(app->log_ring, why + "; connecting again to " + label);
    auto attempt = run_attempt(app, std::move(claim));  // apart from the co_await, for GCC 12
    auto result = co_await std::move(attempt);
    if (!result || result->kind == ConnectError::Kind::Superseded) co_return std::nullopt;
    store::log_app(app->log_ring, label + " failed: " + result->error);  // the claim's server
    co_return result;
}

namespace {

// One wake-up of the watchdog, after its sleep.
asio::awaitable<Round> watch_round(std::shared_ptr<state::AppState> app, std::uint64_t generation,
                                   std::uint16_t socks_port, bool tun,
                                   const WatchdogOptions& options, net::ProxyPlatform& platform) {
    if (!connection_is(*app, generation)) co_return Round::end;

    // In TUN mode the probes below go through the core's SOCKS port, which answers whether
    // or not the tunnel carries anything: the service's status is held against the record,
    // under the lane, whatever the record holds (an exchange that failed may have left it
    // with none, or the service with another).
    bool tunnel_down = false;
    bool service_missing = false;
    std::string why;
    if (tun) {
        ConnectionTunnel found;
        co_await run_blocking([&] { found = compare_with_service(*app, generation); });
        tunnel_down = found.judged && found.gone;
        service_missing = found.service_missing;
        why = found.running ? "the service's tunnel is not the one this connection asked for"
                            : "the service's tunnel is not running";
    }
    // A round that went well: a connection made again after its tunnel died has run since,
    // and may be made again when its tunnel dies once more.
    const auto ran_well = [&] {
        app->with_lock([&](StateInner& s) {
            if (s.restarted_connection == generation) s.restarted_connection = 0;
        });
        return Round::go_on;
    };
    bool answers = false;
    if (!tunnel_down) {
        if (co_await net::probe_via_proxy(socks_port, options.first_probe)) co_return ran_well();
        // A connection that ended during a probe is left to end at the next wake-up.
        if (!connection_is(*app, generation)) co_return Round::go_on;
        if (co_await net::probe_via_proxy(socks_port, options.second_probe)) co_return ran_well();
        if (!connection_is(*app, generation)) co_return Round::go_on;

        bool direct = options.internet_check
                          ? co_await options.internet_check(options.endpoint_limit)
                          : co_await net::internet_answers_directly(options.endpoint_limit);
        if (!direct) {
            store::log_app_str(app->log_ring, "the tunnel is silent, but so is the internet — waiting");
            co_return Round::go_on;
        }
    } else {
        // The probes through the core still tell whether the server itself answers, the
        // tunnel aside: a tunnel that died under a live server is not the server's fault.
        answers = (co_await net::probe_via_proxy(socks_port, options.first_probe)).has_value();
        if (!answers && connection_is(*app, generation))
            answers = (co_await net::probe_via_proxy(socks_port, options.second_probe)).has_value();
    }

    // The direct check takes up to 12 s: a connection that ended meanwhile is not this
    // watchdog's to judge, and its server is not to be marked down for it.
    struct Failed {
        std::string server_id, label;
        bool auto_failover;
        bool restarted;  // this connection was itself made again after its tunnel died
    };
    auto failed = app->with_lock([&](StateInner& s) -> std::optional<Failed> {
        if (s.generation != generation || s.status != Status::On) return std::nullopt;
        std::string id = s.server_id.value_or("");
        std::string label = server_label(s.subscription, id);
        return Failed{std::move(id), std::move(label), s.settings.auto_failover,
                      s.restarted_connection == generation};
    });
    if (!failed) co_return Round::end;

    // The connection that the failover or the give-up is for, and what it ends as.
    std::uint64_t ending = generation;
    std::string error = "server_unreachable";
    if (tunnel_down && answers) {
        // The server is fine: only the tunnel has gone, so its health is left alone, and a
        // give-up names what failed.
        error = tunnel_gone_error(service_missing);
        if (!failed->restarted) {
            // Made again on the same server, once for this death. Only when that fails does
            // the watchdog go on as for a dead server.
            auto again = options.connect_again
                             ? options.connect_again(app, generation, failed->server_id, why)
                             : connect_again(app, generation, failed->server_id, why);
            auto left = co_await std::move(again);
            if (!left) co_return Round::end;
            ending = left->generation;
            if (!left->error.empty()) error = left->error;
        } else {
            store::log_app(app->log_ring, why);
        }
    } else {
        store::log_app(app->log_ring, failed->label + " stopped responding");
        app->with_lock(
            [&](StateInner& s) { record_probe(s.probe_history, failed->server_id, std::nullopt); });
    }

    if (failed->auto_failover) {
        app->failover_tx.send(state::FailoverRequest{ending, failed->server_id});
        co_return Round::end;
    }
    co_await run_blocking([&] { give_up(*app, ending, failed->server_id, error, platform); });
    co_return Round::end;
}

}  // namespace

asio::awaitable<void> tunnel_watchdog(std::shared_ptr<state::AppState> app, std::uint64_t generation,
                                      std::uint16_t socks_port, bool tun,
                                      WatchdogOptions options) {
    net::ProxyPlatform& platform =
        options.proxy_platform ? *options.proxy_platform : net::system_proxy_platform();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(options.interval);
        co_await timer.async_wait(asio::use_awaitable);
        // A round that fails (a thread for a name lookup that could not start, say) must not
        // leave the connection unwatched: it is logged, and the next round comes as usual.
        std::exception_ptr failure;
        try {
            // Kept out of the co_await expression: GCC 12 destroys such temporaries twice.
            auto round = watch_round(app, generation, socks_port, tun, options, platform);
            if (co_await std::move(round) == Round::end) co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) store::log_app(app->log_ring, "tunnel watchdog: " + failed_job_text(failure));
    }
}

}  // namespace ombrel::engine
