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
    // A kill-switch block may be in force now: the service said so, or the caller knew of one
    // (`block_known`), and the stop did not lift it (not sent, or failed while the service is
    // there: a service that is gone holds no filters).
    bool block_may_remain = false;
};

// Under the lane: ends the tunnel in force at the service while the ticket stands, checked
// right before each exchange. With `name` (the caller closed the session that started the
// tunnel, or was told it), the stop goes at once, naming it when it is not empty; otherwise
// the service is first asked for its status, and only a running tunnel or an armed kill
// switch is stopped, by the name the status gives. Blocks for the exchanges, each bounded.
TunnelStop stop_tunnel_in_force(state::AppState& app, const TunnelLane& lane, const Ticket& ticket,
                                std::optional<std::string> name, bool block_known,
                                const svc::ServiceAccess& access = svc::service_access());

}  // namespace ombrel::engine
