#pragma once
// One lane for every exchange that changes the service's tunnel: a start, a stop, a change of
// the kill switch, the lifting of a block.
//
// The user's commands decide in the order they arrive (docs/command-order.md), but their
// exchanges with the service come later, from other threads, and could reach the service in
// another order: the stop of a disconnect, sent after it had asked the service for its
// status, would end the tunnel of the connect that came after it, if that connect's start got
// there first. So each such exchange is made under this lane, one at a time, and only while
// the decision it was made for is still the last word, checked under the lane right before
// it is sent (its ticket). A later decision's exchange then comes after it, or finds the
// earlier one's ticket gone and is not sent at all.
//
// Lock order: this lane, then the state lock. It is taken with neither the state lock nor the
// system-side lock held, and held across the exchanges, each bounded in time by the service
// client's limits; never across a wait for a core, a probe or the network.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "svc/service_client.h"

namespace ombrel::state {
class AppState;
struct StateInner;
}  // namespace ombrel::state

namespace ombrel::engine {

using TunnelLane = std::unique_lock<std::mutex>;

[[nodiscard]] TunnelLane lock_tunnel_lane();

// The name that a start for the connection `generation` gives the service's tunnel: this
// run of the client and that connection, so that a stop names the one tunnel it means and a
// service that knows names refuses it for any other.
std::string tunnel_name(std::uint64_t generation);

// Whether the decision behind an exchange still stands; asked under the state lock.
using Ticket = std::function<bool(const state::StateInner&)>;

// The ticket of a decision taken at `generation`: it stands while no connect, disconnect or
// end of a connection has come since.
Ticket ticket_of(std::uint64_t generation);

// What a stop of the tunnel in force came to.
struct TunnelStop {
    enum class Kind {
        not_sent,          // the ticket had gone: a later decision owns the tunnel
        nothing_in_force,  // the service runs no tunnel and holds no block
        stopped,           // the service ended it
        replaced,          // the service refused: a later start made the tunnel in force
        failed,            // `error`; the tunnel and a block may still be there
    };
    Kind kind = Kind::not_sent;
    std::string error;
    bool sent = false;  // a stop went to the service (a failed status query sends none)
    // A kill-switch block may be in force now: the service said so, or the caller knew of one,
    // and the stop did not lift it (not sent, or failed while the service is there: a service
    // that is gone holds no filters).
    bool block_may_remain = false;
    // The tunnel the stop named, or would have named ("": none).
    std::string name;
};

// What the lane's stop found held in the state and what came of it.
struct TunnelSettled {
    bool acted = false;       // the ticket stood when the state was read
    bool had_block = false;   // `previous_block` was set then
    TunnelStop stop;
};

// What a settle does when the state holds nothing of the service's tunnel and knows that
// nothing else is there (`tunnel_unknown` unset): ask the service all the same (a disconnect,
// which must leave nothing behind whoever made it), or leave it (a proxy-mode connect, which
// should not wait for a service that this run has seen holding nothing).
enum class WhenNothingHeld { ask, leave };

// Under the lane, while the ticket stands (checked when the state is read and right before
// each exchange): ends whatever this run's decisions may have left at the service. The kept
// session, a block that no connection owns and the mark of an unknown service are taken out
// of the state; the session's tunnel is stopped by its name, a block by the name of its
// tunnel (without one, a block whose start this run does not know, by a plain stop); an
// unknown service (or any, with WhenNothingHeld::ask) is asked for its status first, and only
// a running tunnel or an armed kill switch is stopped, by the name the status gives. What may
// remain afterwards is written back before the lane is let go: a block the stop did not lift
// as `previous_block`, a service the stop could not settle as `tunnel_unknown`; a later
// decision's lane step then finds it. The taken session is closed last, under the lane.
// Blocks for the exchanges, each bounded; takes the state lock itself.
TunnelSettled settle_tunnel(state::AppState& app, const TunnelLane& lane, const Ticket& ticket,
                            WhenNothingHeld nothing_held,
                            const svc::ServiceAccess& access = svc::service_access());

// Under the lane: the kill-switch block left behind by closing a kept session (the service
// keeps an armed block when its owner goes) is still in force only while the service says
// so. Asks the status and, when the kill switch is not armed (or no service is there), lets
// go of `previous_block` while the ticket stands. Whether a block may remain.
bool block_still_held(state::AppState& app, const TunnelLane& lane, const Ticket& ticket,
                      const svc::ServiceAccess& access = svc::service_access());

}  // namespace ombrel::engine
