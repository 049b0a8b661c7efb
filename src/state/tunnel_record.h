#pragma once
// What the client holds of the service's tunnel: one record with a few named states, and the
// lane under which it changes.
//
// The record is what this run knows, not what the service has: every exchange with the
// service may fail on its way, after the service has acted or before, and the record then
// says so (unknown) rather than keep a guess. It changes only through the steps below, each
// taken under the tunnel lane (so that the exchange a step follows from is the only one under
// way) and the state lock (it is a part of StateInner); each step also brings what the page
// shows of a block in line with it (show_tunnel). Readers take the state lock alone.
//
// The lane: every exchange that changes the service's tunnel (a start, a stop, a change of the
// kill switch, the lifting of a block) and every comparison of the record with the service's
// status is made under it, one at a time; see engine/tunnel_lane.h for why and how. Lock
// order: the lane, then the state lock. It is taken with neither the state lock nor the
// system-side lock held, and held across the exchanges, each bounded in time by the service
// client's limits; never across a wait for a core, a probe or the network.

#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "svc/tun_session.h"

namespace ombrel::state {

struct StateInner;

// The tunnel lane, held. Made only by TunnelLane::take; its holder passes it on as the proof
// that no other exchange with the service is under way.
class TunnelLane {
  public:
    // Waits for the lane. Never with the state lock held.
    [[nodiscard]] static TunnelLane take();
    TunnelLane(TunnelLane&&) noexcept = default;
    TunnelLane& operator=(TunnelLane&&) noexcept = default;
    bool held() const { return lock_.owns_lock(); }

  private:
    explicit TunnelLane(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    std::unique_lock<std::mutex> lock_;
};

// The service holds nothing of this run's, and nothing else is known to be there.
struct NothingHeld {};
// The tunnel of this connection: the kept session, whose open pipe owns it at the service.
struct TunnelOwned {
    svc::TunSession session;
};
// A kill-switch block that no connection of ours owns and that is kept on purpose: a
// connection ended with the kill switch, a start armed one after a later command took over,
// or the previous run left one. Outside a connection the page shows it.
struct BlockKept {
    std::string tunnel;  // the name of its tunnel ("": not known), by which a stop names it
};
// What the service holds is not known: nothing has been asked in this run yet, or an exchange
// failed where the service may have acted (no reply in time, the pipe lost, a reply lost).
struct TunnelUnknown {
    // A block may be in force: the page shows the internet blocked until the service answers.
    bool block_possible = false;
    // A block that the service turns out to hold is kept and shown (the one this run's last
    // word asked for, or, at the start, the previous run's); otherwise it is stopped.
    bool keep_block = false;
    // The exchange that left it so got no reply in time: the service hangs, with what it was
    // sent still to be carried out.
    bool unanswered = false;
};

class TunnelRecord {
  public:
    using Held = std::variant<NothingHeld, TunnelOwned, BlockKept, TunnelUnknown>;

    // At the start nothing has been asked: a block found there is the previous run's.
    TunnelRecord() : held_(TunnelUnknown{false, true}) {}
    TunnelRecord(TunnelRecord&&) noexcept = default;
    TunnelRecord& operator=(TunnelRecord&&) noexcept = default;

    const Held& held() const { return held_; }
    template <class T>
    const T* as() const {
        return std::get_if<T>(&held_);
    }
    // The kept session of this connection's tunnel; null when none is owned.
    const svc::TunSession* session() const;
    bool unknown() const { return std::holds_alternative<TunnelUnknown>(held_); }
    // A kill-switch block may be in force at the service: this connection's tunnel armed with
    // it, a kept block, or an unknown that may hold one.
    bool may_block() const;

  private:
    friend TunnelRecord::Held take_tunnel(StateInner&, const TunnelLane&, bool);
    friend void put_tunnel_back(StateInner&, const TunnelLane&, TunnelRecord::Held);
    friend void own_tunnel(StateInner&, const TunnelLane&, svc::TunSession);
    friend std::optional<svc::TunSession> let_go_of_tunnel(StateInner&, const TunnelLane&, bool);
    friend void nothing_held(StateInner&, const TunnelLane&);
    friend void block_kept(StateInner&, const TunnelLane&, std::string);
    friend void tunnel_unknown(StateInner&, const TunnelLane&, bool, bool, bool);

    Held held_;
};

// The steps. Each is taken under the lane and the state lock, and ends with show_tunnel.

// Takes out what is held, for an exchange that follows under the lane (a start on the kept
// session, a stop by the tunnel's name). Until a step records what came of it, the record is
// unknown, a block possible where one was, or where the exchange may arm one (`may_arm`).
TunnelRecord::Held take_tunnel(StateInner& s, const TunnelLane& lane, bool may_arm);
// Nothing was sent after all: the record is what was taken out.
void put_tunnel_back(StateInner& s, const TunnelLane& lane, TunnelRecord::Held held);
// A start of this connection's tunnel that the service carried out: its session owns it.
void own_tunnel(StateInner& s, const TunnelLane& lane, svc::TunSession session);
// The owning session goes (its connection ended, an overtaken start, a connection ended with
// the kill switch): the service keeps the tunnel's block when it was armed, and removes the
// tunnel otherwise. With `keep_block`, whatever block may be there is kept and shown (an
// unknown keeps one it turns out to hold). The session, to be closed by the caller while it
// holds the lane: its end is an exchange with the service too.
std::optional<svc::TunSession> let_go_of_tunnel(StateInner& s, const TunnelLane& lane,
                                                bool keep_block);
// The service holds nothing: it stopped the tunnel, its status said so, or it is not there
// (its filters go with its process).
void nothing_held(StateInner& s, const TunnelLane& lane);
// The service holds a block that no connection of ours owns, and it stays.
void block_kept(StateInner& s, const TunnelLane& lane, std::string tunnel);
// An exchange failed where the service may have acted; `unanswered`: it ran out of time.
void tunnel_unknown(StateInner& s, const TunnelLane& lane, bool block_possible, bool keep_block,
                    bool unanswered = false);

// Whether the page shows the internet blocked: a connection that has ended in error while a
// block may be in force. The one place that says it.
bool shows_block(const StateInner& s);

// Outside a connection, the record of the connection follows what may be in force at the
// service: an ended connection over a block shows "error" with "killswitch_active" (the
// internet is closed), and one that showed nothing but that block shows "off" once no block
// can be there, which is what the user's disconnect had asked for. A connection under way, on,
// or being ended is left alone, as is an error of its own.
void show_tunnel(StateInner& s);

}  // namespace ombrel::state
