#pragma once
// Every connect of the client: the fallback chooser around the single attempt, the failover
// loop that replaces a server the watchdog found silent, and the two small tasks that
// connect from the tray and after a settings change.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ombrel/common/channels.h"
#include "ombrel/common/result.h"

namespace ombrel::state {
class AppState;
struct ConnectTarget;
struct FailoverRequest;
}  // namespace ombrel::state

namespace ombrel::engine {

// Tries the candidates in health order until one connects. The target: the server
// `server_id` alone when given (an explicit connect: one attempt); else the group; else the
// setting `last_server` when the subscription still has it, within its group ("LTE" or its
// country); else the group "*". At most len(exclude) + 2 attempts, 2 more from a failover.
// After each failure "{server label} failed: {error}" is logged; only "server_unreachable"
// (recorded as a failed probe) leads to another server, and only for a connect that named
// none: "trying the next server in the same group", or from a failover, once the group is
// spent, "no working server left in this country, trying other countries" and the group
// "*"; a failover whose group holds no other server at all widens to "*" at once (with the
// same line) when another server is there. Any other failure, or no candidate left, gives up: the record "error" with the error
// and the failed server, `blocked` as kill_switch_should_hold says, the system proxy given
// back, the tunnel torn down (keeping the block as held), the settings saved, the state
// published. A give-up for a generation that has moved on changes nothing and succeeds, as
// does a superseded attempt. "no_server" at the first attempt is returned without touching
// the state; found later (the subscription changed meanwhile) it gives up like any failure,
// so that the earlier attempts leave nothing behind.
boost::asio::awaitable<Result<void>> connect_with_fallback(std::shared_ptr<state::AppState> app,
                                                           std::vector<std::string> exclude,
                                                           std::optional<std::string> server_id,
                                                           std::optional<std::string> group,
                                                           bool from_failover);

// Handles the failover requests one at a time until the channel closes: a request whose
// generation is no longer the state's is dropped; otherwise the chooser runs from the
// failover without the silent server, within its group (or "*"), and the user is told:
// Failover (old name, new name) when a connection is on afterwards, Disconnected ("Servers
// are not responding." or "Серверы не отвечают.") when the chooser failed. A connection
// that the chooser left untouched (it found no server at all) ends as "server_unreachable"
// (end_unreachable) before that notice: nothing watches it any more. A request whose
// handling fails by an exception is logged ("failover: job failed: {}"), its connection
// ended the same way while it is still current, and the loop goes on with the next.
boost::asio::awaitable<void> failover_loop(std::shared_ptr<state::AppState> app,
                                           UnboundedReceiver<state::FailoverRequest> requests);

// The tray's toggle: a connection or an attempt is ended (stop_connection); otherwise the
// chooser connects to the last server or the best one. The outcome reaches the page through
// the published state only.
boost::asio::awaitable<void> toggle_connection(std::shared_ptr<state::AppState> app);

// After a settings change that the running connection must follow: the chooser towards the
// target (for a live connection its server alone; for an attempt under way what its
// sequence was asked for); the result is dropped.
boost::asio::awaitable<void> reconnect_after_settings(std::shared_ptr<state::AppState> app,
                                                      state::ConnectTarget target);

}  // namespace ombrel::engine
