#include "engine/tunnel_watchdog.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "state/state.h"
#include "engine/blocking.h"
#include "engine/disconnect.h"
#include "engine/health.h"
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

// The connection of `generation` ends as "server_unreachable", and the user is told;
// nothing when another action has raised the generation first (that action owns the
// clean-up).
void give_up(AppState& app, std::uint64_t generation, const std::string& server_id,
             net::ProxyPlatform& platform) {
    std::string lang;
    ErrorEnd end;
    end.generation = generation;
    end.error = "server_unreachable";
    end.raise_generation = true;
    end.record = [&](StateInner& s) {
        s.server_id = server_id.empty() ? std::nullopt : std::optional<std::string>(server_id);
        s.since.reset();
        s.exit.reset();
        s.proxy_taken.reset();
        lang = s.settings.lang;
    };
    bool ended = end_in_error(app, std::move(end), platform);
    if (!ended) return;
    state::notify(app, state::notice::Disconnected{lang == "en" ? "The server stopped responding."
                                                                : "Сервер перестал отвечать."});
}

}  // namespace

asio::awaitable<void> tunnel_watchdog(std::shared_ptr<state::AppState> app, std::uint64_t generation,
                                      std::uint16_t socks_port, WatchdogOptions options) {
    net::ProxyPlatform& platform =
        options.proxy_platform ? *options.proxy_platform : net::system_proxy_platform();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(options.interval);
        co_await timer.async_wait(asio::use_awaitable);
        if (!connection_is(*app, generation)) co_return;

        if (co_await net::probe_via_proxy(socks_port, options.first_probe)) continue;
        // A connection that ended during a probe is left to end at the next wake-up.
        if (!connection_is(*app, generation)) continue;
        if (co_await net::probe_via_proxy(socks_port, options.second_probe)) continue;
        if (!connection_is(*app, generation)) continue;

        if (!co_await net::internet_answers_directly(options.endpoint_limit)) {
            store::log_app_str(app->log_ring, "the tunnel is silent, but so is the internet — waiting");
            continue;
        }

        // The direct check takes up to 12 s: a connection that ended meanwhile is not this
        // watchdog's to judge, and its server is not to be marked down for it.
        struct Failed {
            std::string server_id, label;
            bool auto_failover;
        };
        auto failed = app->with_lock([&](StateInner& s) -> std::optional<Failed> {
            if (s.generation != generation || s.status != Status::On) return std::nullopt;
            std::string id = s.server_id.value_or("");
            std::string label = server_label(s.subscription, id);
            return Failed{std::move(id), std::move(label), s.settings.auto_failover};
        });
        if (!failed) co_return;
        store::log_app(app->log_ring, failed->label + " stopped responding");
        app->with_lock(
            [&](StateInner& s) { record_probe(s.probe_history, failed->server_id, std::nullopt); });

        if (failed->auto_failover) {
            app->failover_tx.send(state::FailoverRequest{generation, failed->server_id});
            co_return;
        }
        co_await run_blocking([&] { give_up(*app, generation, failed->server_id, platform); });
        co_return;
    }
}

}  // namespace ombrel::engine
