#include "engine/tunnel_lane.h"

#include <utility>

#include "ombrel/common/digest.h"
#include "ombrel/common/text.h"
#include "state/state.h"

namespace ombrel::engine {
namespace {

using state::BlockKept;
using state::TunnelOwned;
using state::TunnelRecord;
using state::TunnelUnknown;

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

// Stops the tunnel of that name (none: what the status reports), then records what came of it.
// `taken` is what the record held, taken out for the stop: it goes back when nothing was sent,
// and its session, if any, is closed last, under the lane.
TunnelStop stop_and_record(state::AppState& app, const TunnelLane& lane, const Ticket& ticket,
                           TunnelRecord::Held taken, std::optional<std::string> name,
                           bool block_known, const svc::ServiceAccess& access) {
    const bool named = name.has_value();
    TunnelStop stop = stop_tunnel_in_force(app, ticket, std::move(name), block_known, access);
    // The tunnel of that name is no longer the one in force: whatever is there instead came
    // from no decision that still stands (the lane is ours and the ticket stood), and goes too.
    if (named && stop.kind == TunnelStop::Kind::replaced)
        stop = stop_tunnel_in_force(app, ticket, std::nullopt, block_known, access);
    app.with_lock([&](state::StateInner& s) {
        switch (stop.kind) {
            case TunnelStop::Kind::not_sent:
                state::put_tunnel_back(s, lane, std::move(taken));
                return;
            case TunnelStop::Kind::nothing_in_force:
            case TunnelStop::Kind::stopped:
                state::nothing_held(s, lane);
                return;
            case TunnelStop::Kind::replaced:
                state::tunnel_unknown(s, lane, block_known, false);
                return;
            case TunnelStop::Kind::failed:
                // A service that is not there holds nothing: its filters went with it.
                if (stop.error == kServiceMissing)
                    state::nothing_held(s, lane);
                else
                    state::tunnel_unknown(s, lane, block_known || stop.block_may_remain, false,
                                          stop.error == svc::kServiceTimeout);
                return;
        }
    });
    taken = TunnelRecord::Held{};  // closes a taken session, after the stop
    return stop;
}

}  // namespace

TunnelLane lock_tunnel_lane() {
    return TunnelLane::take();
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
    struct Read {
        bool acts = false;
        bool leave = false;
        bool had_block = false;
        TunnelRecord::Held taken;
    };
    Read read = app.with_lock([&](state::StateInner& s) {
        Read r;
        if (!ticket(s)) return r;
        r.acts = true;
        if (std::holds_alternative<state::NothingHeld>(s.tunnel.held()) &&
            nothing_held == WhenNothingHeld::leave) {
            r.leave = true;
            return r;
        }
        r.had_block = s.tunnel.as<BlockKept>() != nullptr;
        r.taken = state::take_tunnel(s, lane, false);
        return r;
    });
    TunnelSettled out{read.acts, read.had_block, {}};
    if (!read.acts) return out;
    if (read.leave) {
        out.stop.kind = TunnelStop::Kind::nothing_in_force;
        return out;
    }
    std::optional<std::string> name;  // none: the status tells
    bool block_known = false;
    if (const auto* owned = std::get_if<TunnelOwned>(&read.taken)) {
        name = owned->session.tunnel;
        block_known = owned->session.params.kill_switch;
    } else if (const auto* kept = std::get_if<BlockKept>(&read.taken)) {
        name = kept->tunnel;
        block_known = true;
    } else if (const auto* unknown = std::get_if<TunnelUnknown>(&read.taken)) {
        block_known = unknown->block_possible;
    }
    out.stop = stop_and_record(app, lane, ticket, std::move(read.taken), std::move(name),
                               block_known, access);
    return out;
}

Reconciled reconcile_with_service(state::AppState& app, const TunnelLane& lane,
                                  const Ticket& ticket, const Result<svc::ServiceStatus>& status,
                                  const svc::ServiceAccess& access) {
    if (!status && status.error() != kServiceMissing) return Reconciled::not_answered;
    struct Read {
        Reconciled done = Reconciled::not_acted;
        bool stop = false;
        TunnelRecord::Held taken;
    };
    Read read = app.with_lock([&](state::StateInner& s) {
        Read r;
        const auto* unknown = s.tunnel.as<TunnelUnknown>();
        const bool kept = s.tunnel.as<BlockKept>() != nullptr;
        if (!ticket(s) || (!unknown && !kept)) return r;
        if (!status || !status->in_force()) {
            state::nothing_held(s, lane);
            r.done = Reconciled::nothing;
        } else if (status->kill_switch && (kept || unknown->keep_block)) {
            state::block_kept(s, lane, status->tunnel);
            r.done = Reconciled::block_kept;
        } else {
            r.stop = true;
            r.taken = state::take_tunnel(s, lane, false);
        }
        return r;
    });
    if (!read.stop) return read.done;
    const TunnelStop stop = stop_and_record(app, lane, ticket, std::move(read.taken),
                                            status->tunnel, status->kill_switch, access);
    switch (stop.kind) {
        case TunnelStop::Kind::not_sent:
            return Reconciled::not_acted;
        case TunnelStop::Kind::nothing_in_force:
        case TunnelStop::Kind::stopped:
            return Reconciled::stopped;
        default:
            return stop.error == kServiceMissing ? Reconciled::nothing : Reconciled::stop_failed;
    }
}

ConnectionTunnel compare_with_service(state::AppState& app, std::uint64_t generation,
                                      const svc::ServiceAccess& access) {
    const TunnelLane lane = lock_tunnel_lane();
    if (!stands(app, [generation](const state::StateInner& s) {
            return s.generation == generation && s.status == state::Status::On;
        }))
        return {};
    auto status = svc::service_tunnel_status(access);
    return app.with_lock([&](state::StateInner& s) {
        ConnectionTunnel out;
        if (s.generation != generation || s.status != state::Status::On) return out;
        if (!status) {
            // A service that hangs tells nothing; one that is not there runs no tunnel.
            out.service_missing = status.error() == kServiceMissing;
            out.judged = out.gone = out.service_missing;
            return out;
        }
        out.judged = true;
        out.running = status->running;
        const svc::TunSession* session = s.tunnel.session();
        // A service of an earlier version names no tunnel: then the name cannot differ.
        out.gone = !session || !status->running ||
                   status->kill_switch != session->params.kill_switch ||
                   (!status->tunnel.empty() && status->tunnel != session->tunnel);
        return out;
    });
}

}  // namespace ombrel::engine
