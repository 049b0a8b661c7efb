#pragma once
// Ending the client's use of the service's tunnel.

namespace ombrel::state {
class AppState;
}

namespace ombrel::engine {

// Ends whatever connection exists and publishes. Blocks its caller; never fails. Takes the
// state lock itself. (Stand-in until the disconnect lands: it does nothing yet.)
void stop_connection(state::AppState& app);

// Gives up the tunnel that this run owns. Under the state lock it notes `previous_block`,
// sets it to `hold` and takes `tun_session` out. With hold, the kill switch's block stays:
// only the owning pipe closes (the service keeps an armed block when its owner goes), and
// "kill switch: internet blocked until Ombrel connects again or is disconnected" is logged
// when no block was in force before. Without hold, the service is told to stop when a
// session was taken or a block was in force, else only when its status reports a running
// tunnel, and "tunnel closed" is logged after the stop; every pipe failure is ignored.
// The taken session is closed last. Blocks the caller for the pipe exchanges; takes the
// state lock itself.
void tunnel_teardown(state::AppState& app, bool hold);

}  // namespace ombrel::engine
