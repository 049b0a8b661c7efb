#include "engine/system_proxy_state.h"

#include <utility>

#include "engine/persist.h"
#include "state/state.h"
#include "store/log.h"

namespace ombrel::engine {

void restore_proxy_and_log(state::AppState& app, std::optional<store::ProxyBackup> backup,
                           std::optional<std::uint16_t> our_port, net::ProxyPlatform& platform) {
    if (!backup && !our_port) return;
    net::ProxyRestoreOutcome outcome;
    if (backup) {
        outcome = net::restore_system_proxy(*backup, our_port, platform);
    } else {
        // Our proxy is in force but the user's settings were never saved (they could not
        // be read at the take-over): left on, it would point at a port that closes with
        // the core. An empty backup switches it off and removes our server and bypass list.
        outcome = net::restore_system_proxy(store::ProxyBackup{}, our_port, platform);
        if (outcome.kind == net::ProxyRestoreOutcome::Kind::Restored)
            outcome.kind = net::ProxyRestoreOutcome::Kind::SwitchedOff;
    }
    store::log_app(app.log_ring, "system proxy: " + outcome.text());
}

ProxyHandBack take_proxy_hand_back(state::StateInner& s) {
    ProxyHandBack taken;
    taken.backup = std::exchange(s.settings.proxy_backup, std::nullopt);
    taken.port = std::exchange(s.proxy_port, std::nullopt);
    if (std::exchange(s.proxy_backup_unjudged, false) && taken.backup)
        taken.judge_port = s.settings.http_port;
    return taken;
}

void give_proxy_back(state::AppState& app, ProxyHandBack taken, net::ProxyPlatform& platform) {
    auto port = taken.port ? taken.port : taken.judge_port;
    restore_proxy_and_log(app, std::move(taken.backup), port, platform);
}

bool switch_off_system_proxy(state::AppState& app, net::ProxyPlatform& platform,
                             std::optional<std::uint64_t> generation) {
    expect_state_unlocked("switch_off_system_proxy");
    auto current = [&](const state::StateInner& s) {
        return !generation || s.generation == *generation;
    };
    if (!app.with_lock(current)) return false;
    // The state lock is taken inside the proxy mutex, the order every proxy operation keeps.
    net::disable_system_proxy(
        [&] {
            return app.with_lock([&](state::StateInner& s) {
                return current(s) && !s.settings.proxy_backup.has_value();
            });
        },
        [&](store::ProxyBackup backup) {
            app.with_lock([&](state::StateInner& s) {
                if (current(s) && !s.settings.proxy_backup)
                    s.settings.proxy_backup = std::move(backup);
            });
        },
        platform);
    persist_settings(app);
    return true;
}

}  // namespace ombrel::engine
