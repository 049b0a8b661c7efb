#pragma once
// The tunnel check outside a connection. An exchange with the service that failed leaves the
// tunnel record unknown, and a block the page shows may have gone from the service since (it
// carried out a stop late, or was restarted). While either is so, and no connection is under
// way or on (a connection's own watchdog holds its tunnel against the service), the service's
// status is asked at the watchdog's period until it answers, and the record and the page
// follow what it holds: a block it let go is no longer shown, a tunnel or block that no
// command wants is stopped by its name. A service that did not answer is asked again soon, so
// that the page follows it within moments of its going on (a hung service has the question
// queued, and answers it then). Nothing is asked otherwise.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/tunnel_lane.h"
#include "svc/service_client.h"

namespace ombrel::state {
class AppState;
}

namespace ombrel::engine {

struct TunnelCheckOptions {
    std::chrono::milliseconds interval{20000};  // the tunnel watchdog's
    // The pause before the next round while the service hangs: a round it did not answer, or a
    // record left unknown by an exchange that got no reply (at most the interval). Each such
    // round holds the tunnel lane for the hello limit: the pause leaves the commands room.
    std::chrono::milliseconds retry{2000};
};

// One round, blocking: when the record is unknown, or a block is shown, with no connection
// under way, on or being ended, the status is asked under the tunnel lane and brought to the
// record (reconcile_with_service) while the connection's generation has not moved; "tunnel
// closed" is logged after a stop, "kill switch: the service no longer blocks the internet"
// when a block shown has gone, and "kill switch from the previous session is still blocking
// the internet" when one is found that was not shown. What came of it: not_acted when
// nothing was due (or the generation moved), not_answered when the service did not answer;
// anything else changed the record (then the caller publishes). Takes the state lock itself.
Reconciled check_tunnel_once(state::AppState& app,
                             const svc::ServiceAccess& access = svc::service_access());

// check_tunnel_once after every interval (after the retry's pause while the service hangs),
// on the blocking pool, publishing what changed; for the life of the program. A round that
// fails by an exception is logged ("tunnel check: job failed: {}") and the next one comes as
// usual.
boost::asio::awaitable<void> tunnel_check_loop(std::shared_ptr<state::AppState> app,
                                               TunnelCheckOptions options = {});

}  // namespace ombrel::engine
