#pragma once
// Every connect of the client: the fallback chooser around the single attempt, the failover
// loop, and the small tasks that connect from the tray and after a settings change.
// (Stand-in declarations until the connect sequence lands; the signatures are final.)

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ombrel/common/channels.h"
#include "ombrel/common/result.h"
#include "state/state.h"

namespace ombrel::engine {

// Tries the candidates in health order until one connects; nothing, or the error of the
// last attempt. Reports and publishes the outcome in the state itself.
boost::asio::awaitable<Result<void>> connect_with_fallback(std::shared_ptr<state::AppState> app,
                                                           std::vector<std::string> exclude,
                                                           std::optional<std::string> server_id,
                                                           std::optional<std::string> group,
                                                           bool from_failover);

// Handles the failover requests one at a time until the channel closes.
boost::asio::awaitable<void> failover_loop(std::shared_ptr<state::AppState> app,
                                           UnboundedReceiver<state::FailoverRequest> requests);

// The tray's toggle: disconnects a connection or an attempt, otherwise connects.
boost::asio::awaitable<void> toggle_connection(std::shared_ptr<state::AppState> app);

// After a settings change that the running connection must follow.
boost::asio::awaitable<void> reconnect_after_settings(std::shared_ptr<state::AppState> app,
                                                      std::optional<std::string> server_id);

}  // namespace ombrel::engine
