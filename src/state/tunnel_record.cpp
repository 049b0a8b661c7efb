/*
 * Implements the tunnel record's steps and the lane. Each step checks that the lane and the state
 * lock are both held, replaces the variant held_, and ends with show_tunnel, which keeps the
 * connection status in line with may_block: off becomes error with killswitch_active when a block
 * may be in force, and that error goes back to off once none can be.
 */
#include "state/tunnel_record.h"

#include <cassert>
#include <utility>

#include "ombrel/common/state_lock.h"
#include "state/state.h"

namespace ombrel::state {
namespace {

constexpr const char* kBlockedError = "killswitch_active";

// A step is taken with the lane held and inside with_lock: it follows from the exchange that
// the lane's holder made, and no reader sees it half done.
void expect_step(const TunnelLane& lane) {
    // With NDEBUG the assert checks nothing, and the cast keeps lane used.
    assert(lane.held() && state_lock_held_here());
    (void)lane;
}

}  // namespace

TunnelLane TunnelLane::take() {
    expect_state_unlocked("the tunnel lane");
    // One mutex for the whole process; the lane's unique_lock owns it, so moving a lane moves the
    // hold and destroying the holding lane frees it.
    static std::mutex mutex;
    return TunnelLane(std::unique_lock(mutex));
}

const svc::TunSession* TunnelRecord::session() const {
    const auto* owned = as<TunnelOwned>();
    return owned ? &owned->session : nullptr;
}

bool TunnelRecord::may_block() const {
    return std::visit(
        [](const auto& held) {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, TunnelOwned>) return held.session.params.kill_switch;
            if constexpr (std::is_same_v<T, BlockKept>) return true;
            if constexpr (std::is_same_v<T, TunnelUnknown>) return held.block_possible;
            return false;
        },
        held_);
}

TunnelRecord::Held take_tunnel(StateInner& s, const TunnelLane& lane, bool may_arm) {
    expect_step(lane);
    // Worked out before the swap: an owned session with its kill switch armed and may_arm false
    // leaves TunnelUnknown{true, false}; keep_block carries over only from a previous unknown.
    const bool block = s.tunnel.may_block() || may_arm;
    const auto* unknown = s.tunnel.as<TunnelUnknown>();
    const bool keep = unknown && unknown->keep_block;
    TunnelRecord::Held taken = std::exchange(s.tunnel.held_, TunnelUnknown{block, keep});
    show_tunnel(s);
    return taken;
}

void put_tunnel_back(StateInner& s, const TunnelLane& lane, TunnelRecord::Held held) {
    expect_step(lane);
    s.tunnel.held_ = std::move(held);
    show_tunnel(s);
}

void own_tunnel(StateInner& s, const TunnelLane& lane, svc::TunSession session) {
    expect_step(lane);
    s.tunnel.held_ = TunnelOwned{std::move(session)};
    show_tunnel(s);
}

std::optional<svc::TunSession> let_go_of_tunnel(StateInner& s, const TunnelLane& lane,
                                                bool keep_block) {
    expect_step(lane);
    std::optional<svc::TunSession> session;
    auto& held = s.tunnel.held_;
    if (auto* owned = std::get_if<TunnelOwned>(&held)) {
        // The session is moved out before held is reassigned, since the assignment destroys the
        // TunnelOwned that owned points into.
        session = std::move(owned->session);
        // The service's rule for an owner that goes: an armed block stays, anything else goes.
        if (session->params.kill_switch)
            held = BlockKept{session->tunnel};
        else
            held = NothingHeld{};
    } else if (auto* unknown = std::get_if<TunnelUnknown>(&held)) {
        // An unknown only gains keep_block here, never loses it; NothingHeld and BlockKept are
        // left as they are.
        unknown->keep_block = unknown->keep_block || keep_block;
    }
    show_tunnel(s);
    return session;
}

void nothing_held(StateInner& s, const TunnelLane& lane) {
    expect_step(lane);
    s.tunnel.held_ = NothingHeld{};
    show_tunnel(s);
}

void block_kept(StateInner& s, const TunnelLane& lane, std::string tunnel) {
    expect_step(lane);
    s.tunnel.held_ = BlockKept{std::move(tunnel)};
    show_tunnel(s);
}

void tunnel_unknown(StateInner& s, const TunnelLane& lane, bool block_possible, bool keep_block,
                    bool unanswered) {
    expect_step(lane);
    s.tunnel.held_ = TunnelUnknown{block_possible, keep_block, unanswered};
    show_tunnel(s);
}

bool shows_block(const StateInner& s) {
    return s.status == Status::Error && s.tunnel.may_block();
}

void show_tunnel(StateInner& s) {
    // While a disconnect is under way the record keeps showing the connection.
    if (s.disconnecting) return;
    const bool block = s.tunnel.may_block();
    if (s.status == Status::Off && block) {
        reset_connection_record(s);
        s.status = Status::Error;
        s.error = kBlockedError;
    } else if (s.status == Status::Error && !block && s.error == kBlockedError) {
        reset_connection_record(s);
    }
}

}  // namespace ombrel::state
