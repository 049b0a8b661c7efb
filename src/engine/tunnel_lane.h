#pragma once
// One lane for every exchange that changes the service's tunnel: a start, a stop, a change of
// the kill switch, the lifting of a block; and for every comparison of what the client holds
// of it (state/tunnel_record.h) with the service's status.
//
// The user's commands decide in the order they arrive (docs/command-order.md), but their
// exchanges with the service come later, from other threads, and could reach the service in
// another order: the stop of a disconnect, sent after it had asked the service for its
// status, would end the tunnel of the connect that came after it, if that connect's start got
// there first. So each such exchange is made under this lane, one at a time, and only while
// the decision it was made for is still the last word, checked under the lane right before
// it is sent (its ticket). A later decision's exchange then comes after it, or finds the
// earlier one's ticket gone and is not sent at all. The record of the tunnel changes under
// the lane too, so that what an exchange leaves is what the next one finds.
//
// Lock order: this lane, then the state lock. It is taken with neither the state lock nor the
// system-side lock held, and held across the exchanges, each bounded in time by the service
// client's limits (a question of the status by the short one, since every command may wait
// behind it); never across a wait for a core, a probe or the network.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "state/tunnel_record.h"
#include "svc/service_client.h"

namespace ombrel::state {
class AppState;
struct StateInner;
}  // namespace ombrel::state

namespace ombrel::engine {

using TunnelLane = state::TunnelLane;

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

// What the lane's stop found held in the record and what came of it.
struct TunnelSettled {
    bool acted = false;      // the ticket stood when the record was read
    bool had_block = false;  // a block that no connection owns was kept then
    TunnelStop stop;
};

// What a settle does when the record holds nothing of the service's tunnel and knows that
// nothing else is there: ask the service all the same (a disconnect, which must leave nothing
// behind whoever made it), or leave it (a proxy-mode connect, which should not wait for a
// service that this run has seen holding nothing).
enum class WhenNothingHeld { ask, leave };

// Under the lane, while the ticket stands (checked when the record is read and right before
// each exchange): ends whatever this run's decisions may have left at the service. What the
// record holds is taken out; the kept session's tunnel is stopped by its name, a kept block by
// the name of its tunnel (without one, by a plain stop); an unknown record (or a record of
// nothing, with WhenNothingHeld::ask) is settled after the service's status, whose running
// tunnel or armed kill switch is stopped by the name it gives. A named stop that the service
// refuses (another start is in force) is followed by the status too. The record then says
// what came of it: nothing, once the service stopped or holds nothing or is not there; what
// was taken, when nothing was sent; unknown, when an exchange failed (a block possible where
// one may have been). The taken session is closed last, under the lane. Blocks for the
// exchanges, each bounded; takes the state lock itself.
TunnelSettled settle_tunnel(state::AppState& app, const TunnelLane& lane, const Ticket& ticket,
                            WhenNothingHeld nothing_held,
                            const svc::ServiceAccess& access = svc::service_access());

// What the service's status came to outside a connection (reconcile_with_service).
enum class Reconciled {
    not_acted,     // the ticket had gone, or the record was not unknown or a kept block
    not_answered,  // the status failed, the service being there: nothing is known yet
    nothing,       // the service holds nothing (or is not there)
    block_kept,    // it holds a block that the record keeps
    stopped,       // it held a tunnel or a block that no command wants, and stopped it
    stop_failed,   // that stop failed; the record is unknown
};

// Under the lane, while the ticket stands: an unknown record, or a kept block, brought to
// what the service's `status` says (read under this lane, or just before it by a caller that
// checks nothing else has read it since). Nothing in force, or no service: nothing. A block
// that the record keeps (a kept block, or an unknown that keeps one): kept, by the status's
// name. Anything else in force (a running tunnel, or a block that no command wants): stopped
// by the name the status gives (without one, by a plain stop). Any other record is left
// alone. Takes the state lock itself.
Reconciled reconcile_with_service(state::AppState& app, const TunnelLane& lane,
                                  const Ticket& ticket, const Result<svc::ServiceStatus>& status,
                                  const svc::ServiceAccess& access = svc::service_access());

// What the service's tunnel is to a connection in TUN mode.
struct ConnectionTunnel {
    bool judged = false;  // the connection is still on, and the service answered or is gone
    // The service does not run the tunnel this connection owns as the record holds it: the
    // record holds none (an exchange failed, or the service was not there), sing-box is not
    // running, or the status names another tunnel or another kill switch.
    bool gone = false;
    bool running = false;          // sing-box runs, as the status says
    bool service_missing = false;  // no service at all
};

// Under the lane, so that a change in flight (which holds it) is never taken for a
// difference: the service's status compared with the record, for the connection of
// `generation` while it is on. Blocks for the status exchange; takes the state lock itself.
ConnectionTunnel compare_with_service(state::AppState& app, std::uint64_t generation,
                                      const svc::ServiceAccess& access = svc::service_access());

}  // namespace ombrel::engine
