#include "app/settings_patch.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/publication.h"
#include "app/snapshot.h"
#include "engine/exit_lookup.h"
#include "engine/fallback.h"
#include "engine/persist.h"
#include "engine/tunnel_lane.h"
#include "ombrel/common/seams.h"
#include "ombrel/common/text.h"
#include "state/state.h"
#include "store/log.h"
#include "svc/service_client.h"

namespace ombrel::app {
namespace {

// The settings' reader knows the JSON types; the mode is also one of two words, or the
// connect could not tell what to build.
std::optional<std::string> invalid_mode(const json::Value& patch) {
    const json::Value* mode = json::member(patch, "mode");
    if (!mode || !mode->is_string()) return std::nullopt;
    const auto& text = mode->get_ref<const std::string&>();
    if (text == "proxy" || text == "tun") return std::nullopt;
    std::string found;
    json::append_string_literal(found, utf8_capped(text, 64));  // as json::describe cuts it
    return "invalid value: string " + found + ", expected \"proxy\" or \"tun\"";
}

bool asks_for_block(const store::Settings& settings) {
    return settings.kill_switch && settings.mode == "tun";
}

// The patch laid over the settings and read back whole; the reader's message when a value
// does not fit.
Result<store::Settings> merged_settings(const store::Settings& current, const json::Value& patch) {
    json::Value merged = store::settings_to_value(current);
    if (!merged.is_object()) return make_error("cannot write the settings as an object");
    if (patch.is_object()) {
        for (auto& [key, value] : patch.items())
            if (key != "proxy_backup") merged[key] = value;
    }
    auto read = store::settings_from_value(merged);
    if (!read) return std::move(read).take_error();
    if (auto bad = invalid_mode(patch)) return make_error(std::move(*bad));
    return std::move(*read);
}

// What the locked part decided, for the work after the lock.
struct Decision {
    bool lang_changed = false;
    bool autostart_changed = false;
    bool autostart = false;
    bool reconnect = false;
    // The connection the reconnect is for, as the change found it.
    state::ConnectTarget reconnect_target;
    std::uint64_t reconnect_generation = 0;
    // A block to lift, for the record of this generation.
    bool lift_block = false;
    std::uint64_t generation = 0;
};

// Lifts the block outside the state lock, under the tunnel lane and only while the change is
// still the last word on the connection: the stop request may wait for the pipe and for the
// service. The record follows only what the service confirmed; a service that is not there
// holds no block.
void lift_block(App& app, const Decision& decision) {
    auto& state = app.state();
    const engine::Ticket ticket = engine::ticket_of(decision.generation);
    const engine::TunnelLane lane = engine::lock_tunnel_lane();
    const engine::TunnelSettled settled = engine::settle_tunnel(
        state, lane, ticket, engine::WhenNothingHeld::ask, app.service_access());
    if (!settled.acted) return;  // a connect or disconnect since owns the tunnel
    const engine::TunnelStop& stop = settled.stop;
    state.with_lock([&](state::StateInner& inner) {
        // A connect or disconnect since then owns the record now.
        if (!ticket(inner)) return;
        if (!stop.block_may_remain) {
            state::reset_connection_record(inner);
            store::log_app_str(state.log_ring, "kill switch block lifted in settings");
        } else {
            store::log_app(state.log_ring, "kill switch block could not be lifted: " + stop.error);
        }
    });
}

// How a changed kill switch went to the service.
enum class KillSwitchSent { sent, gave_way };

// What the page is told when the service could not take the change: the service client's own
// word for the failure, never the operating system's text of a broken pipe.
std::string kill_switch_failure(const std::string& error, bool lost) {
    if (error.starts_with("service_")) return "tun:" + error.substr(0, error.find(':'));
    if (lost) return "tun:service_busy";
    return "tun:" + error;  // the service's own answer
}

// A changed kill switch goes to the service over the live tunnel's own pipe, so that the
// service keeps that connection as the tunnel's owner; when that pipe has broken (the service
// was restarted), over a new connection, which then owns it, as a connect's start does (not
// after a time-out: the change fails as it is). It is sent under the tunnel lane, and only
// while the change is still the last word on the connection, checked right before each try:
// it gives way to a connect or disconnect that came after it (`arrival`), whose start or stop
// would otherwise be undone by it. The session is taken out of the record for the start,
// which may take up to a minute. What came of it is recorded whatever the ticket says by then:
// the session owns the tunnel, or, when a command came since, it is closed (that command's
// exchange comes after it), its block kept with its name until then. A change that the service
// refused over the standing pipe leaves the tunnel as it was: the session goes back as its
// owner with the parameters it had. One whose pipe broke or ran out of time leaves the record
// unknown (nothing, when the service is not there), for the tunnel watchdog to find the tunnel
// gone and make it again.
Result<KillSwitchSent> send_kill_switch(App& app, bool kill_switch, std::uint64_t arrival) {
    auto& state = app.state();
    const engine::Ticket ticket = engine::ticket_of(arrival);
    const auto stands = [&](const state::StateInner& inner) {
        return ticket(inner) && !inner.disconnecting;
    };
    const engine::TunnelLane lane = engine::lock_tunnel_lane();
    std::optional<svc::TunSession> session;
    state.with_lock([&](state::StateInner& inner) {
        if (!stands(inner) || !inner.tunnel.session()) return;
        auto held = state::take_tunnel(inner, lane, kill_switch);
        session = std::move(std::get<state::TunnelOwned>(held).session);
    });
    if (!session) return KillSwitchSent::gave_way;
    svc::TunParams params = session->params;
    params.kill_switch = kill_switch;
    svc::StartOptions options{session->tunnel, [&] { return state.with_lock(stands); }, true};
    auto started = svc::start_service_blocking(std::move(params), std::move(session),
                                               app.service_access(), options);
    std::optional<svc::TunSession> closing;
    state.with_lock([&](state::StateInner& inner) {
        std::optional<svc::TunSession> owner;
        if (started.session)
            owner = std::move(*started.session);
        else if (started.kept)
            owner = std::move(started.kept);
        if (owner) {
            state::own_tunnel(inner, lane, std::move(*owner));
            // A command since owns the tunnel: this session goes, under the lane, and a block it
            // armed stays kept until that command's own exchange, which comes after this one,
            // ends or replaces it.
            if (!stands(inner)) closing = state::let_go_of_tunnel(inner, lane, false);
        } else if (started.session.error() == "service_missing") {
            state::nothing_held(inner, lane);  // its filters went with it
        } else {
            state::tunnel_unknown(inner, lane, inner.tunnel.may_block(), kill_switch);
        }
    });
    closing.reset();
    if (started.session) return KillSwitchSent::sent;
    const std::string& error = started.session.error();
    // The retry on a new connection found that a command came since: the change gives way to
    // it as the first try would have, and that command's exchange settles the tunnel.
    if (error == svc::kStartNotWanted) return KillSwitchSent::gave_way;
    store::log_app(state.log_ring, started.kept
                                       ? "kill switch change refused by the service: " + error
                                       : "kill switch change not sent to the service: " + error);
    return make_error(kill_switch_failure(error, started.lost));
}

// Patches run one at a time, from the read of the settings to their save: a patch that waits
// for the service must not be overtaken by another one, whose change it would then undo.
std::mutex patch_mutex;

}  // namespace

Result<json::Value> apply_settings(App& app, json::Value patch, std::uint64_t arrival) {
    auto& state = app.state();
    std::lock_guard one_at_a_time(patch_mutex);

    struct Checked {
        bool kill_switch_changed = false;
        bool tunnel = false;
        bool kill_switch = false;
    };
    auto checked = state.with_lock([&](state::StateInner& inner) -> Result<Checked> {
        auto next = merged_settings(inner.settings, patch);
        if (!next) return std::move(next).take_error();
        return Checked{next->kill_switch != inner.settings.kill_switch,
                       inner.tunnel.session() != nullptr, next->kill_switch};
    });
    if (!checked) return std::move(checked).take_error();
    bool gave_way = false;
    if (checked->kill_switch_changed && checked->tunnel) {
        seams::reach("settings: kill switch decided");
        auto sent = send_kill_switch(app, checked->kill_switch, arrival);
        if (!sent) return std::move(sent).take_error();
        gave_way = *sent == KillSwitchSent::gave_way;
    }

    Decision decision;
    auto committed = state.with_lock([&](state::StateInner& inner) -> Result<void> {
        // Laid over the settings as they are now: a connect may have changed its own keys
        // (the last server, the proxy backup) while the service was asked.
        auto read = merged_settings(inner.settings, patch);
        if (!read) return std::move(read).take_error();
        store::Settings next = std::move(*read);
        const store::Settings& current = inner.settings;

        if (state::shows_block(inner) && !asks_for_block(next)) {
            decision.lift_block = true;
            decision.generation = inner.generation;
        }

        decision.lang_changed = next.lang != current.lang;
        decision.autostart_changed = next.autostart != current.autostart;
        decision.autostart = next.autostart;
        const bool concerned = next.mode != current.mode ||
                               next.route_proxy != current.route_proxy ||
                               next.route_direct != current.route_direct;
        // An attempt under way took the old settings when it began: it starts again with
        // the new ones rather than commit the old mode or routes, or, in TUN mode, the old
        // kill switch (which means nothing to a proxy-mode attempt).
        const bool kill_switch_matters =
            next.kill_switch != current.kill_switch && next.mode == "tun";
        // The change gave way to a connect that came after it and is live by now with the old
        // kill switch: it follows the new one, as a connect made after the change would.
        const svc::TunSession* live = inner.tunnel.session();
        const bool live_with_other_kill_switch =
            gave_way && kill_switch_matters && inner.status == state::Status::On && live &&
            live->params.kill_switch != next.kill_switch;
        // A connection that a disconnect is ending stays ended.
        decision.reconnect =
            !inner.disconnecting &&
            (((concerned || live_with_other_kill_switch) && inner.status == state::Status::On) ||
             ((concerned || kill_switch_matters) && inner.status == state::Status::Connecting));
        if (decision.reconnect) {
            // A live connection reconnects to its server; an attempt starts again towards what
            // its sequence was asked for, so that a group keeps its fallback.
            if (inner.status == state::Status::Connecting && inner.connect_target)
                decision.reconnect_target = *inner.connect_target;
            else
                decision.reconnect_target.server_id = inner.server_id;
            decision.reconnect_generation = inner.generation;
        }
        inner.settings = std::move(next);
        return {};
    });
    if (!committed) return std::move(committed).take_error();

    if (decision.lift_block) {
        seams::reach("settings: lift decided");
        lift_block(app, decision);
    }
    engine::persist_settings(state);
    if (decision.lang_changed) app.spawn(engine::refresh_exit_info(app.shared_state()));
    if (decision.autostart_changed) {
        // The saved value stands whatever the registry says.
        (void)(decision.autostart ? app.autostart().enable() : app.autostart().disable());
    }
    publish_state(app);
    if (decision.reconnect) {
        // Claimed only while the connection is still the one the change found: a disconnect
        // or a connect that came meanwhile stands.
        seams::reach("settings: reconnect decided");
        app.spawn(engine::reconnect_after_settings(app.shared_state(),
                                                   std::move(decision.reconnect_target),
                                                   decision.reconnect_generation));
    }
    return ui_snapshot(state);
}

}  // namespace ombrel::app
