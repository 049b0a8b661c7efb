#include "engine/disconnect.h"

#include <optional>
#include <string_view>
#include <utility>

#include "core/core_process.h"
#include "engine/health.h"
#include "engine/persist.h"
#include "engine/system_proxy_state.h"
#include "engine/system_side.h"
#include "engine/tunnel_lane.h"
#include "net/system_proxy.h"
#include "ombrel/common/seams.h"
#include "state/state.h"
#include "store/log.h"
#include "svc/service_client.h"

namespace ombrel::engine {
namespace {

constexpr std::string_view kBlockKeptLine =
    "kill switch: internet blocked until Ombrel connects again or is disconnected";

}  // namespace

TunnelTeardown tunnel_teardown(state::AppState& app, bool hold, std::uint64_t generation,
                               WhenNothingHeld nothing_held) {
    const Ticket ticket = ticket_of(generation);
    const TunnelLane lane = lock_tunnel_lane();
    TunnelTeardown out;
    if (hold) {
        struct Taken {
            bool acts = false;
            bool had_block = false;
            std::optional<svc::TunSession> session;
        };
        // Declared after the lane: the session closes under it, as every end of an owner does.
        Taken taken = app.with_lock([&](state::StateInner& s) {
            if (!ticket(s)) return Taken{};
            const bool had_block = s.tunnel.may_block() && !s.tunnel.session();
            return Taken{true, had_block, state::let_go_of_tunnel(s, lane, true)};
        });
        if (!taken.acts) return out;
        out.acted = true;
        taken.session.reset();
        // The service keeps an armed block when its owner goes; one that lost it meanwhile (it
        // was restarted, or the kill switch was never armed there) holds nothing closed, and
        // the internet is not shown blocked for it.
        const bool asks = app.with_lock([&](state::StateInner& s) { return s.tunnel.may_block(); });
        if (asks) (void)reconcile_with_service(app, lane, ticket, svc::service_tunnel_status());
        out.block_may_remain =
            app.with_lock([&](state::StateInner& s) { return s.tunnel.may_block(); });
        if (out.block_may_remain && !taken.had_block) store::log_app_str(app.log_ring, kBlockKeptLine);
        return out;
    }

    const TunnelSettled settled = settle_tunnel(app, lane, ticket, nothing_held);
    if (!settled.acted) return out;
    out.acted = true;
    const TunnelStop& stop = settled.stop;
    out.block_may_remain = stop.block_may_remain;
    if (stop.kind == TunnelStop::Kind::failed && stop.error != "service_missing")
        out.error = stop.error;
    if (stop.block_may_remain) {
        // The block is still in force, and the closing of the session does not lift it: the
        // record shows it, and the next teardown or the tunnel check asks again.
        if (stop.kind != TunnelStop::Kind::not_sent && !settled.had_block)
            store::log_app_str(app.log_ring, kBlockKeptLine);
    } else if (stop.sent && stop.kind != TunnelStop::Kind::replaced) {
        // Sent: without a block, what the stop did not end goes with the session's end.
        store::log_app_str(app.log_ring, "tunnel closed");
    }
    return out;
}

namespace {

// What the program's end takes out of the state, under the system-side lock and the state
// lock: the generation is raised first, so that every attempt, monitor and failover drops its
// work, and a racing connect finds it moved on before it touches the system proxy.
struct TakenConnection {
    std::uint64_t generation = 0;  // the one the end raised the state to
    std::optional<core::CoreChild> core;
    std::optional<core::PendingCore> pending;
    ProxyHandBack proxy;
};

}  // namespace

DisconnectTicket begin_disconnect(state::AppState& app) {
    DisconnectTicket ticket = app.with_lock([](state::StateInner& s) {
        DisconnectTicket t;
        t.generation = ++s.generation;
        t.was_on = s.status != state::Status::Off && !s.disconnecting;
        t.core = std::exchange(s.core_child, std::nullopt);
        t.pending = std::exchange(s.pending_core, std::nullopt);
        s.disconnecting = true;
        return t;
    });
    if (ticket.was_on) store::log_app_str(app.log_ring, "disconnected");
    return ticket;
}

void finish_disconnect(state::AppState& app, DisconnectTicket ticket,
                       net::ProxyPlatform& platform) {
    // The core of an attempt that has not committed ends at once.
    if (ticket.pending) core::kill_process(*ticket.pending);
    seams::reach("disconnect: decided");
    {
        // Taken under the system-side lock, so that no attempt takes the proxy over in
        // between: a take-over that checked its generation before the ticket has recorded its
        // port by now. A connect since the ticket hands the proxy on itself.
        auto side = lock_system_side();
        auto proxy = app.with_lock([&](state::StateInner& s) {
            if (s.generation != ticket.generation) return ProxyHandBack{};
            return take_proxy_hand_back(s);
        });
        give_proxy_back(app, std::move(proxy), platform);
    }
    tunnel_teardown(app, false, ticket.generation);
    seams::reach("disconnect: given back");
    // Only now is the record "off": whoever publishes meanwhile shows the connection.
    app.with_lock([&](state::StateInner& s) {
        if (s.generation != ticket.generation) return;  // a connect since owns the record
        s.disconnecting = false;
        state::reset_connection_record(s);
        // A block the stop could not lift shows as one, until the service is heard from.
        state::show_tunnel(s);
    });
    if (ticket.core) core::stop_core(std::move(*ticket.core));
    persist_settings(app);
    state::publish_state(app);
}

void stop_connection(state::AppState& app, net::ProxyPlatform& platform) {
    finish_disconnect(app, begin_disconnect(app), platform);
}

void release_system_at_exit(state::AppState& app, net::ProxyPlatform& platform) {
    TakenConnection taken;
    {
        auto side = lock_system_side();
        taken = app.with_lock([](state::StateInner& s) {
            TakenConnection t;
            t.generation = ++s.generation;
            t.core = std::exchange(s.core_child, std::nullopt);
            t.pending = std::exchange(s.pending_core, std::nullopt);
            t.proxy = take_proxy_hand_back(s);
            return t;
        });
        if (taken.pending) core::kill_process(*taken.pending);
        give_proxy_back(app, std::move(taken.proxy), platform);
    }
    // A service that hung under the last exchange (the quit's own stop, say) is waited for
    // once: it has that exchange queued and carries it out when it goes on, and asking it again
    // would only keep the end waiting as long once more.
    const bool hung = app.with_lock([](state::StateInner& s) {
        const auto* unknown = s.tunnel.as<state::TunnelUnknown>();
        return unknown && unknown->unanswered;
    });
    if (!hung) tunnel_teardown(app, false, taken.generation);
    store::log_app_str(app.log_ring, "exit");
    if (taken.core) core::stop_core(std::move(*taken.core));
    persist_settings(app);
}

bool end_in_error(state::AppState& app, ErrorEnd end, net::ProxyPlatform& platform) {
    struct Taken {
        bool hold = false;
        std::uint64_t generation = 0;  // the connection's once ended: its teardown's ticket
        std::optional<core::CoreChild> core;
        ProxyHandBack proxy;
    };
    std::optional<Taken> taken;
    {
        auto side = lock_system_side();
        taken = app.with_lock([&](state::StateInner& s) -> std::optional<Taken> {
            if (s.generation != end.generation) return std::nullopt;
            if (end.raise_generation) ++s.generation;
            Taken t;
            t.generation = s.generation;
            t.hold = kill_switch_should_hold(s);
            s.status = state::Status::Error;
            s.error = std::move(end.error);
            s.pending_core.reset();
            t.core = std::exchange(s.core_child, std::nullopt);
            t.proxy = take_proxy_hand_back(s);
            if (end.record) end.record(s);
            return t;
        });
        if (!taken) return false;
        if (!end.log_line.empty()) store::log_app(app.log_ring, end.log_line);
        give_proxy_back(app, std::move(taken->proxy), platform);
    }
    seams::reach("error end: decided");
    (void)tunnel_teardown(app, taken->hold, taken->generation);
    if (taken->core) core::stop_core(std::move(*taken->core));
    persist_settings(app);
    state::publish_state(app);
    return true;
}

std::optional<std::string> end_unreachable(state::AppState& app, std::uint64_t generation,
                                           const std::string& server_id,
                                           net::ProxyPlatform& platform, std::string error) {
    std::string lang;
    ErrorEnd end;
    end.generation = generation;
    end.error = std::move(error);
    end.raise_generation = true;
    end.record = [&](state::StateInner& s) {
        s.server_id = server_id.empty() ? std::nullopt : std::optional<std::string>(server_id);
        s.since.reset();
        s.exit.reset();
        s.proxy_taken.reset();
        lang = s.settings.lang;
    };
    if (!end_in_error(app, std::move(end), platform)) return std::nullopt;
    return lang;
}

}  // namespace ombrel::engine
