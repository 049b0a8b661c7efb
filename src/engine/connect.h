#pragma once
// One connect attempt through one server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/core_child.h"
#include "ombrel/common/json.h"
#include "state/state.h"
#include "store/records.h"

namespace ombrel::engine {

// How a connect attempt failed.
struct ConnectError {
    enum class Kind : std::uint8_t {
        Superseded,   // the generation moved on; the attempt ended its own core, nothing else
        NoCandidate,  // no server could be chosen; nothing changed; error "no_server"
        Failed,       // claimed with `generation` and failed through `server_id`
    };
    Kind kind = Kind::Failed;
    std::string server_id;
    std::string error;
    std::uint64_t generation = 0;
    bool operator==(const ConnectError&) const = default;
};

// No error: the connection is committed.
using ConnectResult = std::optional<ConnectError>;

// What one attempt is asked to reach.
struct AttemptRequest {
    // The server itself when given, else the healthiest of `group` outside `tried`
    // (choose_server).
    std::optional<std::string> server_id;
    std::optional<std::string> group;
    std::vector<std::string> tried;
    // The target of its sequence, recorded in the state by the claim.
    state::ConnectTarget target;
    // The generation under which the decision to make this attempt was taken (a failed
    // attempt before it, a failover request, a settings change): the claim is made only
    // while it is still the state's and no disconnect is under way. None: the user's own
    // command, which supersedes whatever came before it.
    std::optional<std::uint64_t> expected_generation;
};

// What a claim took out of the state for the rest of its attempt.
struct Claim {
    store::Server server;
    std::vector<json::Value> panel_rules;
    std::optional<json::Value> dns;
    store::Settings settings;
    std::uint64_t generation = 0;
    std::optional<core::CoreChild> old_core;
    std::optional<core::PendingCore> pending;
};

// The claim, under the state lock and nothing else, so that it is made where the command
// that asks for it is decided, in the order the commands came: a new generation, the record
// "connecting" with the chosen server (nothing else in it, and no disconnect under way any
// more), `last_server` set, `connect_target` the request's `target`, the settings copied,
// the old core and pending core taken out; then "connecting to {remark} ({protocol})" is
// logged. "no_server" (NoCandidate) when no server can be chosen, Superseded when the
// expected generation has gone; neither changes anything.
std::variant<Claim, ConnectError> claim_attempt(state::AppState& app, AttemptRequest request);

// One attempt from its claim on. In order:
//  - the settings saved, the state published, and the taken cores ended;
//  - the ports: the configured SOCKS and HTTP ports once both are free (up to about 1 s of
//    waiting), else ports the system picks; a metrics port always picked;
//  - the core started with the server's configuration ("core_start:{}") and its ports
//    awaited, the SOCKS port first (wait_for_core_start): until 4 s after the start on the
//    steady clock, each connect limited to the time left ("core_exited", "core_timeout"); a
//    start that lost a port to another program (the core exited saying it could not bind
//    it, or another program listens at the SOCKS or HTTP port, in its place or beside it) is
//    logged, that core ended, and the start made again on three ports the system picks, up
//    to kCoreStarts starts in all, the last loss failing as "core_exited";
//  - a probe through it, 8 s, and when that fails a second, 5 s ("server_unreachable");
//  - mode "tun": the tunnel started on the kept service connection or a new one
//    ("tun:{service error}"); after a change of its parameters, or a start that went over a
//    new connection because the kept one failed (a new tunnel), "TUN mode on (kill switch
//    on|off)" and up to two probes of 6 s ("no traffic through the tunnel; TUN mode turned
//    off", "tun:no_traffic"); a system proxy of ours left by proxy mode given back.
//    Mode "proxy": under the tunnel lane, after every earlier exchange with the service,
//    whatever this run may have left there stopped (tunnel_teardown without asking a service
//    that the record says holds nothing): a kept session's tunnel, a kept block, or what the
//    status reports where the record cannot know; a teardown that could not settle (the
//    service did not answer, or did not stop) fails the attempt as "tun:{service error}"; the
//    user's proxy saved (when no backup is held, or the one held is a left-over that the
//    start could not judge and the proxy is no longer ours; never a proxy of ours) and ours
//    set ("proxy:{os error}"), "system proxy set to 127.0.0.1:{http}". Any other mode:
//    neither;
//  - the commit: the core in the state, status "on", `since` in whole seconds as
//    milliseconds; published; "connected (socks 127.0.0.1:{}, http 127.0.0.1:{})"; the exit
//    lookup, the traffic monitor and the tunnel watchdog (told whether the connection is in
//    TUN mode) spawned in that order.
// The generation is checked after every wait, after the tunnel start and before anything
// is done to the system; the tunnel start itself is made under the tunnel lane and sent only
// while the attempt is current (tunnel_lane.h). A superseded attempt ends its own core,
// closes only the service connection it opened, leaves the tunnel in force to whoever moved
// the generation on (the record keeps a block of its own, by its tunnel's name), and never
// writes the system proxy. A start that failed on the way leaves the record unknown (a
// service that is not there holds nothing; one that got nothing holds what it held), for the
// next teardown or the tunnel check to ask. A failed attempt, also one that ended by an
// exception ("job failed: {}"), ends its core and leaves the record "connecting" for the
// caller. Never sets "error" otherwise.
boost::asio::awaitable<ConnectResult> run_attempt(std::shared_ptr<state::AppState> app,
                                                  Claim claim);

}  // namespace ombrel::engine
