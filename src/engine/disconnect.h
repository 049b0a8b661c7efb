#pragma once
// Ending a connection: the disconnect, the end of a connection that failed, and the end of
// the client's use of the service's tunnel.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/core_child.h"
#include "engine/tunnel_lane.h"
#include "net/system_proxy.h"

namespace ombrel::state {
class AppState;
struct StateInner;
}  // namespace ombrel::state

namespace ombrel::engine {

// A disconnect as decided: the connection's generation it ended and what it took out of the
// state. Moved into finish_disconnect.
struct DisconnectTicket {
    std::uint64_t generation = 0;  // the one the disconnect raised the state to
    bool was_on = false;
    std::optional<core::CoreChild> core;
    std::optional<core::PendingCore> pending;
};

// The decision of a disconnect, under the state lock and nothing else, so that it is taken
// where the command is, in the order the commands came: raises `generation` (every attempt,
// monitor, failover and reconnect decided before it drops its work), marks the state
// `disconnecting` and takes out the core and the pending core. Logs "disconnected" when the
// status was not "off" and no other disconnect was under way. Never waits.
DisconnectTicket begin_disconnect(state::AppState& app);

// The rest of the disconnect: ends the pending core; then, while no connect has come since
// the ticket (one that has owns the proxy, the tunnel and the record from then on), gives the
// system proxy back (take_proxy_hand_back, give_proxy_back, under the system-side lock),
// tears the tunnel down without keeping a block, and resets the record to "off"
// (reset_connection_record). Then it stops the core, saves the settings and publishes.
// A "stop" that the service did not carry out while a kill-switch block may be in force
// leaves the record at "error" with "killswitch_active", shown blocked (show_tunnel), rather
// than "off" as though the internet were open again; a later disconnect asks again, and the
// tunnel check (tunnel_check.h) asks the service until it answers.
// Blocks its caller (the process stop, the bounded pipe exchanges); never fails. Takes the
// state lock itself.
void finish_disconnect(state::AppState& app, DisconnectTicket ticket,
                       net::ProxyPlatform& platform = net::system_proxy_platform());

// Ends whatever connection exists, a committed one, an attempt still running, or a
// kill-switch block: begin_disconnect, then finish_disconnect.
void stop_connection(state::AppState& app,
                     net::ProxyPlatform& platform = net::system_proxy_platform());

// What the program gives back when it ends: under the system-side lock and the state lock
// the generation is raised (so that a monitor, watchdog or attempt still running drops its
// work rather than take its crash path or the system proxy) and the core, the pending core,
// `proxy_backup` and `proxy_port` are taken out; then the pending core is ended and the
// system proxy given back, the tunnel torn down without keeping a block (not when the record
// is unknown because the service did not answer the last exchange in time: what that exchange
// sent is carried out once it answers), "exit" logged, the core stopped and the settings
// saved. The record is left as it was and nothing is published. Blocks its caller; takes the
// locks itself.
void release_system_at_exit(state::AppState& app,
                            net::ProxyPlatform& platform = net::system_proxy_platform());

// How a connection that failed ends (see end_in_error).
struct ErrorEnd {
    std::uint64_t generation = 0;  // the connection's
    std::string error;             // the record's error code
    // Raised, so that the connection's own tasks (monitor, watchdog, exit lookup) stop.
    bool raise_generation = false;
    // Further changes of the record, under the state lock.
    std::function<void(state::StateInner&)> record;
    // Logged once the record has changed, before anything is given back; empty: nothing.
    std::string log_line;
};

// Ends the connection of `end.generation` as "error", or does nothing and returns false once
// the generation has moved on (whoever moved it owns the clean-up). Under the system-side
// lock and the state lock: the generation is raised when asked, the status becomes "error"
// with `end.error`, the pending core is dropped (its attempt ends it), the core,
// `proxy_backup` and `proxy_port` are taken out, then `end.record` runs. Then it logs
// `end.log_line`, gives the system proxy back (restore_proxy_and_log), tears the tunnel down
// keeping the block when kill_switch_should_hold says so (for the connection as this end left
// it: a command since owns the tunnel), stops the core, saves the settings and publishes. The
// page shows the block while the record says one may be in force (shows_block). Blocks its caller; takes the locks itself.
bool end_in_error(state::AppState& app, ErrorEnd end,
                  net::ProxyPlatform& platform = net::system_proxy_platform());

// The connection of `generation`, whose server `server_id` stopped answering, ends as `error`
// (end_in_error with the generation raised; the record keeps the server, "" as none, and
// loses its start time, exit address and proxy_taken): the watchdog's give-up, and a failover
// that found nowhere to go. The error is "server_unreachable" unless the server answered and
// only its tunnel failed ("tun:{}"). The setting `lang` as it was, for the notice, when it
// acted; none once the generation had moved on.
std::optional<std::string> end_unreachable(state::AppState& app, std::uint64_t generation,
                                           const std::string& server_id,
                                           net::ProxyPlatform& platform = net::system_proxy_platform(),
                                           std::string error = "server_unreachable");

// What a teardown of the service's tunnel left.
struct TunnelTeardown {
    bool acted = false;             // the ticket stood: the teardown was this generation's
    bool block_may_remain = false;  // a kill-switch block may be in force afterwards
    // The exchange that failed while the service is there ("": none): what it holds is not
    // known, and the record says so.
    std::string error;
};

// Gives up the service's tunnel for the connection `generation` alone: nothing at all once
// the state's generation is another (whoever moved it owns the tunnel now). Both ways run
// under the tunnel lane (tunnel_lane.h), after every exchange decided before.
// With hold, the kill switch's block stays: the kept session is let go of and closed (the
// service keeps an armed block when its owner goes; the record keeps it, and an unknown record
// keeps a block it turns out to hold); then, while a block may be in force, the service is
// asked whether its kill switch is still armed, and when it is not (it was restarted
// meanwhile, say) the record lets go of the block (reconcile_with_service). "kill switch:
// internet blocked until Ombrel connects again or is disconnected" is logged when a block stays
// and none was kept before.
// Without hold, settle_tunnel ends whatever the record holds of the service's tunnel: the
// session's tunnel by its name, a kept block at once (by its tunnel's name where one is
// known), or else, when the status reports a running tunnel or an armed kill switch (whose
// sing-box may have died), that one, by the name the status gives; with
// WhenNothingHeld::leave the status is asked only while the record is not one of nothing.
// "tunnel closed" is logged after a stop. A stop that fails while the kill switch may be armed
// (a service that is not there holds no block) leaves the record unknown with a block
// possible, and the block line is logged instead, once per block. Blocks the caller for the
// lane and the pipe exchanges, each bounded in time; takes the state lock itself.
TunnelTeardown tunnel_teardown(state::AppState& app, bool hold, std::uint64_t generation,
                               WhenNothingHeld nothing_held = WhenNothingHeld::ask);

}  // namespace ombrel::engine
