#include "engine/tunnel_lane.h"

#include <utility>

#include "ombrel/common/digest.h"
#include "ombrel/common/state_lock.h"
#include "ombrel/common/text.h"
#include "state/state.h"

namespace ombrel::engine {
namespace {

constexpr std::string_view kServiceMissing = "service_missing";

bool stands(state::AppState& app, const Ticket& ticket) {
    return app.with_lock([&](const state::StateInner& s) { return ticket(s); });
}

// Ends the tunnel in force at the service while the ticket stands, checked right before each
// exchange. With `name` the stop goes at once, naming it when it is not empty; otherwise the
// service is first asked for its status, and only a running tunnel or an armed kill switch is
// stopped, by the name the status gives.
TunnelStop stop_tunnel_in_force(state::AppState& app, const Ticket& ticket,
                                std::optional<std::string> name, bool block_known,
                                const svc::ServiceAccess& access) {
    TunnelStop out;
    if (!name) {
        if (!stands(app, ticket)) {
            out.block_may_remain = block_known;
            return out;
        }
        auto status = svc::service_tunnel_status(access);
        if (!status) {
            out.kind = TunnelStop::Kind::failed;
            out.error = status.error();
            out.block_may_remain = block_known && out.error != kServiceMissing;
            return out;
        }
        // A kill switch armed over a sing-box that has died still blocks everything: it is
        // stopped like a running tunnel, or "off" would show over a closed network.
        block_known = block_known || status->kill_switch;
        if (!status->in_force()) {
            out.kind = TunnelStop::Kind::nothing_in_force;
            return out;
        }
        name = status->tunnel;
    }
    out.name = *name;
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
        out.kind == TunnelStop::Kind::failed && block_known && out.error != kServiceMissing;
    return out;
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

TunnelSettled settle_tunnel(state::AppState& app, const TunnelLane& lane, const Ticket& ticket,
                            WhenNothingHeld nothing_held, const svc::ServiceAccess& access) {
    (void)lane;  // held by the caller: the proof that no other exchange is under way
    struct Held {
        bool acts = false;
        bool block = false;
        std::string block_tunnel;
        bool unknown = false;
        std::optional<svc::TunSession> session;
    };
    // Declared under the lane: the session closes after the stop, while the lane is held.
    Held held = app.with_lock([&](state::StateInner& s) {
        if (!ticket(s)) return Held{};
        Held h{true, std::exchange(s.previous_block, false), std::exchange(s.block_tunnel, {}),
               std::exchange(s.tunnel_unknown, false), std::exchange(s.tun_session, std::nullopt)};
        return h;
    });
    TunnelSettled out{held.acts, held.block, {}};
    if (!held.acts) return out;
    std::optional<std::string> name;
    if (held.session)
        name = held.session->tunnel;
    else if (held.block)
        name = held.block_tunnel;
    else if (!held.unknown && nothing_held == WhenNothingHeld::leave) {
        out.stop.kind = TunnelStop::Kind::nothing_in_force;
        return out;
    }
    const bool block_known = held.block || (held.session && held.session->params.kill_switch);
    const bool named = name.has_value();
    out.stop = stop_tunnel_in_force(app, ticket, std::move(name), block_known, access);
    // A name this run guessed (the last start's, of a start that failed) may not be the one
    // the service knows: where something unknown may be there, the status tells.
    if (named && held.unknown && out.stop.kind == TunnelStop::Kind::replaced)
        out.stop = stop_tunnel_in_force(app, ticket, std::nullopt, block_known, access);
    const TunnelStop& stop = out.stop;
    // What the stop leaves for the next decision's lane step to find.
    const bool unsettled = stop.kind == TunnelStop::Kind::not_sent
                               ? held.unknown || held.session.has_value()
                               : stop.kind == TunnelStop::Kind::failed && stop.error != kServiceMissing;
    app.with_lock([&](state::StateInner& s) {
        if (stop.block_may_remain && !s.tun_session) {
            s.previous_block = true;
            s.block_tunnel = stop.name;
        }
        if (unsettled) s.tunnel_unknown = true;
    });
    return out;
}

bool block_still_held(state::AppState& app, const TunnelLane& lane, const Ticket& ticket,
                      const svc::ServiceAccess& access) {
    (void)lane;
    auto status = svc::service_tunnel_status(access);
    const bool gone = status ? !status->kill_switch : status.error() == kServiceMissing;
    if (!gone) return true;
    app.with_lock([&](state::StateInner& s) {
        if (!ticket(s) || s.tun_session) return;
        s.previous_block = false;
        s.block_tunnel.clear();
    });
    return false;
}

}  // namespace ombrel::engine
