#pragma once
// The two tasks that the set-up starts once the window and the tray exist.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace ombrel::app {

class App;

// Both are decided when called, with the connection generation of that moment: a connect or
// a disconnect of the user's that comes before their work commits stands.

// Asks the service what it is doing (on the blocking pool: first its version, stored for
// the snapshot, then its status): a tunnel left running with the kill switch armed becomes
// a kill-switch block the user can lift ("error", "killswitch_active", blocked), one left
// without it is stopped. When a connect or disconnect has come meanwhile the record and the
// tunnel are theirs: the check only notes the block or tunnel that no connection of ours
// owns (`previous_block`), for the next teardown to stop. Then publishes, and looks the
// addresses up.
boost::asio::awaitable<void> check_stale_kill_switch(std::shared_ptr<App> app);

// With a stored subscription, one after the other whatever each gives: the automatic
// connect (when asked for), the subscription's refresh, the expiry notice and the latency
// pass. The automatic connect first waits until this run's check_stale_kill_switch has
// published what it found (at most `check_wait`), so that the check can never overwrite
// the record of a connect, nor stop the tunnel that the connect has just opened; it is
// claimed only while no command of the user's has moved the connection on since the call.
boost::asio::awaitable<void> startup_sequence(std::shared_ptr<App> app, bool auto_connect);
boost::asio::awaitable<void> startup_sequence(std::shared_ptr<App> app, bool auto_connect,
                                              std::chrono::milliseconds check_wait);

}  // namespace ombrel::app
