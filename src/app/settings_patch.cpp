#include "app/settings_patch.h"

#include <optional>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/publication.h"
#include "app/snapshot.h"
#include "engine/exit_lookup.h"
#include "engine/fallback.h"
#include "engine/persist.h"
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

// What the locked part decided, for the work after the lock.
struct Decision {
    bool lang_changed = false;
    bool autostart_changed = false;
    bool autostart = false;
    bool reconnect = false;
    // A block to lift: the tunnel's pipe, taken out to be closed before the stop request,
    // and the generation of the record that the stop is for.
    bool lift_block = false;
    std::optional<svc::TunSession> closed_session;
    std::uint64_t generation = 0;
};

void reset_connection(state::StateInner& inner) {
    inner.status = state::Status::Off;
    inner.blocked = false;
    inner.since.reset();
    inner.server_id.reset();
    inner.exit.reset();
    inner.error.reset();
    inner.proxy_taken.reset();
}

// Lifts the block outside the state lock: the stop request may wait for the pipe and for the
// service. The record follows only what the service confirmed; a service that is not there
// holds no block.
void lift_block(App& app, Decision& decision) {
    auto& state = app.state();
    decision.closed_session.reset();  // the owner's pipe closes first
    auto stopped = svc::service_stop(app.service_access());
    const bool lifted = stopped || stopped.error() == "service_missing";
    state.with_lock([&](state::StateInner& inner) {
        // A connect or disconnect since then owns the record now.
        if (inner.generation != decision.generation || !inner.blocked) return;
        if (lifted) {
            reset_connection(inner);
            store::log_app_str(state.log_ring, "kill switch block lifted in settings");
        } else {
            inner.previous_block = true;  // a later teardown asks the service again
            store::log_app(state.log_ring,
                           "kill switch block could not be lifted: " + stopped.error());
        }
    });
}

}  // namespace

Result<json::Value> apply_settings(App& app, json::Value patch) {
    auto& state = app.state();
    const auto& access = app.service_access();
    Decision decision;
    auto committed = state.with_lock([&](state::StateInner& inner) -> Result<void> {
        json::Value merged = store::settings_to_value(inner.settings);
        if (!merged.is_object()) return make_error("cannot write the settings as an object");
        if (patch.is_object()) {
            for (auto& [key, value] : patch.items())
                if (key != "proxy_backup") merged[key] = value;
        }
        auto read = store::settings_from_value(merged);
        if (!read) return std::move(read).take_error();
        if (auto bad = invalid_mode(patch)) return make_error(std::move(*bad));
        store::Settings next = std::move(*read);
        const store::Settings& current = inner.settings;

        const bool kill_switch_changed = next.kill_switch != current.kill_switch;
        if (kill_switch_changed && inner.tun_session) {
            svc::TunParams params = inner.tun_session->params;
            params.kill_switch = next.kill_switch;
            // On the tunnel's own pipe, so the service keeps it as the owner; the exchange
            // has its time limit, so the lock is never held for longer than that.
            if (auto sent = svc::service_start_call(*inner.tun_session, params, access); !sent)
                return std::move(sent).take_error();
        }

        if (inner.blocked && !asks_for_block(next)) {
            decision.lift_block = true;
            decision.closed_session = std::move(inner.tun_session);
            inner.tun_session.reset();
            inner.previous_block = false;
            decision.generation = inner.generation;
        }

        decision.lang_changed = next.lang != current.lang;
        decision.autostart_changed = next.autostart != current.autostart;
        decision.autostart = next.autostart;
        const bool concerned = next.mode != current.mode ||
                               next.route_proxy != current.route_proxy ||
                               next.route_direct != current.route_direct;
        // An attempt under way took the old settings when it began: it starts again with
        // the new ones rather than commit the old mode, routes or kill switch.
        decision.reconnect =
            (concerned && inner.status == state::Status::On) ||
            ((concerned || kill_switch_changed) && inner.status == state::Status::Connecting);
        inner.settings = std::move(next);
        return {};
    });
    if (!committed) return std::move(committed).take_error();

    if (decision.lift_block) lift_block(app, decision);
    engine::persist_settings(state);
    if (decision.lang_changed) app.spawn(engine::refresh_exit_info(app.shared_state()));
    if (decision.autostart_changed) {
        // The saved value stands whatever the registry says.
        (void)(decision.autostart ? app.autostart().enable() : app.autostart().disable());
    }
    publish_state(app);
    if (decision.reconnect) {
        auto server_id =
            state.with_lock([](state::StateInner& inner) { return inner.server_id; });
        app.spawn(engine::reconnect_after_settings(app.shared_state(), std::move(server_id)));
    }
    return ui_snapshot(state);
}

}  // namespace ombrel::app
