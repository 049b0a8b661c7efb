#pragma once
// Every connect of the client: the fallback chooser around the single attempt, the failover
// loop that replaces a server the watchdog found silent, and the two small tasks that
// connect from the tray and after a settings change.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/connect.h"
#include "ombrel/common/channels.h"
#include "ombrel/common/result.h"
#include "state/state.h"

namespace ombrel::engine {

// What a connect sequence is asked to reach.
struct ConnectRequest {
    std::vector<std::string> exclude;
    std::optional<std::string> server_id;
    std::optional<std::string> group;
    bool from_failover = false;
    // The generation under which the decision to connect was taken (a failover request, a
    // settings change, the start): the sequence changes nothing once the state has moved on
    // from it. None: the user's own command, which supersedes whatever came before it.
    std::optional<std::uint64_t> expected_generation;
};

// How a sequence ended.
struct ConnectOutcome {
    enum class Kind : std::uint8_t {
        committed,   // a connection of `generation` is on
        superseded,  // a later command or end moved the generation on; it owns the state
        failed,      // `error`; `generation` is the connection given up, 0 when none was claimed
    };
    Kind kind = Kind::superseded;
    std::uint64_t generation = 0;
    std::string error;
};

// A sequence whose first attempt has claimed the connection, ready to run.
struct PendingConnect {
    std::vector<std::string> tried;
    std::optional<std::string> group;
    state::ConnectTarget target;
    bool explicit_server = false;
    bool from_failover = false;
    std::size_t budget = 0;
    Claim claim;
};

// The decision of a connect: its target resolved and its first attempt claimed
// (claim_attempt), under the state lock and nothing else, so that it is made where the
// command is, in the order the commands came. The target: the server `server_id` alone when
// given (an explicit connect: one attempt); else the group; else the setting `last_server`
// when the subscription still has it, within its group ("LTE" or its country); else the group
// "*". A failover whose group holds no other server widens to "*" at once ("no working server
// left in this country, trying other countries") when another server is there. No server to
// choose: failed "no_server" without touching the state.
std::variant<PendingConnect, ConnectOutcome> begin_connect(state::AppState& app,
                                                           ConnectRequest request);

// The sequence from its first claim on. Tries the candidates in health order until one
// connects, at most len(exclude) + 2 attempts, 2 more from a failover. After each failure
// "{server label} failed: {error}" is logged; only "server_unreachable" (recorded as a failed
// probe) leads to another server, and only for a connect that named none: "trying the next
// server in the same group", or from a failover, once the group is spent, "no working server
// left in this country, trying other countries" and the group "*". Each further attempt is
// claimed only while the failed one's generation is still the state's. Any other failure, or
// no candidate left, gives up (end_in_error): the record "error" with the error and the
// failed server, the system proxy given back, the tunnel torn down (keeping the block as
// kill_switch_should_hold says), the settings saved, the state published. A give-up for a
// generation that has moved on changes nothing (superseded). "no_server" found later (the
// subscription changed meanwhile) gives up like any failure, so that the earlier attempts
// leave nothing behind.
boost::asio::awaitable<ConnectOutcome> run_connect(std::shared_ptr<state::AppState> app,
                                                   PendingConnect connect);

// begin_connect when called, on the caller's thread, and run_connect when awaited.
boost::asio::awaitable<ConnectOutcome> start_connect(std::shared_ptr<state::AppState> app,
                                                     ConnectRequest request);

// start_connect as a result: success when committed or superseded, the error otherwise.
// Decided when called, like start_connect.
boost::asio::awaitable<Result<void>> connect_with_fallback(
    std::shared_ptr<state::AppState> app, std::vector<std::string> exclude,
    std::optional<std::string> server_id, std::optional<std::string> group, bool from_failover,
    std::optional<std::uint64_t> expected_generation = std::nullopt);

// Handles the failover requests one at a time until the channel closes: a request whose
// generation is no longer the state's is dropped; otherwise the chooser runs from the
// failover without the silent server, within its group (or "*"), for the request's
// generation, and the user is told: Failover (old name, new name) when the connection it made
// is still the current one and on, Disconnected ("Servers are not responding." or "Серверы
// не отвечают.") when the chooser failed. A connection that the chooser left untouched (it
// found no server at all) ends as "server_unreachable" (end_unreachable) before that notice,
// while it is still current: nothing watches it any more. A sequence that a later command
// superseded tells nothing. A request whose handling fails by an exception is logged
// ("failover: job failed: {}"), its connection ended the same way while it is still current,
// and the loop goes on with the next.
boost::asio::awaitable<void> failover_loop(std::shared_ptr<state::AppState> app,
                                           UnboundedReceiver<state::FailoverRequest> requests);

// The tray's toggle, decided when called: a connection or an attempt is ended (the
// disconnect's decision at once, the rest when awaited); otherwise a connect to the last
// server or the best one. The outcome reaches the page through the published state only.
boost::asio::awaitable<void> toggle_connection(std::shared_ptr<state::AppState> app);

// After a settings change that the running connection must follow, decided under the state
// lock with the connection at `generation`: the chooser towards the target (for a live
// connection its server alone; for an attempt under way what its sequence was asked for),
// claimed only while the state is still at `generation` and no disconnect is under way. The
// result is dropped. Decided when called.
boost::asio::awaitable<void> reconnect_after_settings(std::shared_ptr<state::AppState> app,
                                                      state::ConnectTarget target,
                                                      std::uint64_t generation);

}  // namespace ombrel::engine
