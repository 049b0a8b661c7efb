#include "engine/tunnel_watchdog.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "state/state.h"
#include "core/core_process.h"
#include "engine/blocking.h"
#include "engine/disconnect.h"
#include "engine/health.h"
#include "engine/persist.h"
#include "engine/system_proxy_state.h"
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

// What the give-up took out of the state for the work after the lock.
struct GiveUpTaken {
    std::optional<core::CoreChild> core;
    std::optional<store::ProxyBackup> backup;
    std::optional<std::uint16_t> proxy_port;
    bool hold = false;
    std::string lang;
};

// The connection of `generation` ends as "server_unreachable"; nothing when another action
// has raised the generation first (that action owns the clean-up).
void give_up(AppState& app, std::uint64_t generation, const std::string& server_id,
             net::ProxyPlatform& platform) {
    auto taken = app.with_lock([&](StateInner& s) -> std::optional<GiveUpTaken> {
        if (s.generation != generation) return std::nullopt;
        ++s.generation;
        GiveUpTaken t;
        t.hold = kill_switch_should_hold(s.settings, s.tun_session.has_value(), s.previous_block);
        s.status = Status::Error;
        s.error = "server_unreachable";
        s.blocked = t.hold;
        s.server_id = server_id.empty() ? std::nullopt : std::optional<std::string>(server_id);
        s.since.reset();
        s.exit.reset();
        s.proxy_taken.reset();
        t.core = std::move(s.core_child);
        s.core_child.reset();
        t.backup = std::move(s.settings.proxy_backup);
        s.settings.proxy_backup.reset();
        t.proxy_port = s.proxy_port;
        s.proxy_port.reset();
        t.lang = s.settings.lang;
        return t;
    });
    if (!taken) return;
    restore_proxy_and_log(app, std::move(taken->backup), taken->proxy_port, platform);
    tunnel_teardown(app, taken->hold);
    if (taken->core) core::stop_core(std::move(*taken->core));
    persist_settings(app);
    state::publish_state(app);
    state::notify(app, state::notice::Disconnected{taken->lang == "en" ? "The server stopped responding."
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
