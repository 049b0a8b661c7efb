#pragma once
// Ending a connection: the disconnect, and the end of the client's use of the service's
// tunnel. (Stand-in declarations until the disconnect lands; the signatures are final.)

namespace ombrel::state {
class AppState;
}

namespace ombrel::engine {

// Ends whatever connection exists and publishes. Blocks its caller; never fails. Takes the
// state lock itself.
void stop_connection(state::AppState& app);

// Gives up the tunnel that this run owns, keeping the kill switch's block when `hold`.
void tunnel_teardown(state::AppState& app, bool hold);

}  // namespace ombrel::engine
