#include "engine/tunnel_lane.h"

#include <utility>

#include "ombrel/common/digest.h"
#include "ombrel/common/state_lock.h"
#include "ombrel/common/text.h"
#include "state/state.h"

namespace ombrel::engine {
namespace {

bool reply_flag(const json::Value& reply, const char* key) {
    return json::bool_member(reply, key).value_or(false);
}

bool stands(state::AppState& app, const Ticket& ticket) {
    return app.with_lock([&](const state::StateInner& s) { return ticket(s); });
}

}  // namespace

TunnelLane lock_tunnel_lane() {
    expect_state_unlocked("lock_tunnel_lane");
    static std::mutex mutex;
    return TunnelLane(mutex);
}

std::string tunnel_name(std::uint64_t generation) {
    // Drawn once per run: a later run's names never match an earlier run's tunnel.
    static const std::string run = [] {
        std::string bytes = random_bytes(8);
        return bytes.empty() ? std::string("run") : hex_lower(bytes);
    }();
    return run + "-" + std::to_string(generation);
}

Ticket ticket_of(std::uint64_t generation) {
    return [generation](const state::StateInner& s) { return s.generation == generation; };
}

TunnelStop stop_tunnel_in_force(state::AppState& app, const TunnelLane& lane, const Ticket& ticket,
                                std::optional<std::string> name, bool block_known,
                                const svc::ServiceAccess& access) {
    (void)lane;  // held by the caller: the proof that no other exchange is under way
    TunnelStop out;
    if (!name) {
        if (!stands(app, ticket)) {
            out.block_may_remain = block_known;
            return out;
        }
        auto status = svc::service_status(access);
        if (!status) {
            out.kind = TunnelStop::Kind::failed;
            out.error = status.error();
            out.block_may_remain = block_known && out.error != "service_missing";
            return out;
        }
        // A kill switch armed over a sing-box that has died still blocks everything: it is
        // stopped like a running tunnel, or "off" would show over a closed network.
        const bool kill_switch = reply_flag(*status, "kill_switch");
        block_known = block_known || kill_switch;
        if (!kill_switch && !reply_flag(*status, "running")) {
            out.kind = TunnelStop::Kind::nothing_in_force;
            return out;
        }
        name = tunnel_member(*status).value_or("");
    }
    if (!stands(app, ticket)) {
        out.block_may_remain = block_known;
        return out;
    }
    out.sent = true;
    if (name->empty()) {
        auto stopped = svc::service_stop(access);
        out.kind = stopped ? TunnelStop::Kind::stopped : TunnelStop::Kind::failed;
        if (!stopped) out.error = stopped.error();
    } else {
        auto stopped = svc::service_stop_named(*name, access);
        if (!stopped) {
            out.kind = TunnelStop::Kind::failed;
            out.error = stopped.error();
        } else {
            out.kind = *stopped ? TunnelStop::Kind::stopped : TunnelStop::Kind::replaced;
        }
    }
    out.block_may_remain =
        out.kind == TunnelStop::Kind::failed && block_known && out.error != "service_missing";
    return out;
}

}  // namespace ombrel::engine
