#pragma once
// Ending a connection: the disconnect, and the end of the client's use of the service's
// tunnel.

namespace ombrel::state {
class AppState;
}

namespace ombrel::engine {

// Ends whatever connection exists: a committed one, an attempt still running, or a
// kill-switch block. Under the state lock it raises `generation`, resets the connection
// record to "off" (no server, start time, exit, error or proxy_taken; not blocked) and takes
// out the core, the pending core, `proxy_backup` and `proxy_port`. Then it logs
// "disconnected" (when the status was not "off"), ends the pending core, gives the system
// proxy back (restore_proxy_and_log), tears the tunnel down without keeping a block, stops
// the core, saves the settings and publishes.
// A "stop" that the service did not carry out while a kill-switch block may be in force
// leaves the record at "error" with "killswitch_active" and `blocked`, rather than "off" as
// though the internet were open again; a later disconnect asks again.
// Blocks its caller (the process stop, the bounded pipe exchanges); never fails. Takes the
// state lock itself.
void stop_connection(state::AppState& app);

// Gives up the tunnel that this run owns. Under the state lock it notes `previous_block`,
// sets it to `hold` and takes `tun_session` out. With hold, the kill switch's block stays:
// only the owning pipe closes (the service keeps an armed block when its owner goes), and
// "kill switch: internet blocked until Ombrel connects again or is disconnected" is logged
// when no block was in force before. Without hold, the service is told to stop when a
// session was taken or a block was in force, else only when its status reports a running
// tunnel, and "tunnel closed" is logged after the stop. A stop that fails while the kill
// switch may be armed (a service that is not there holds no block) counts as a block kept:
// `previous_block` is set again and the block line is logged instead, once per block. The
// taken session is closed last. Blocks the caller for the pipe exchanges, each bounded in
// time; takes the state lock itself.
void tunnel_teardown(state::AppState& app, bool hold);

}  // namespace ombrel::engine
