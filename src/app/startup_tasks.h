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
// the snapshot, then its status) and brings the tunnel record, unknown until then, to it under
// the tunnel lane (engine::reconcile_with_service): a kill switch left armed (over a running
// sing-box or one that has died) becomes a kept block the user can lift ("error",
// "killswitch_active", shown blocked), a tunnel left without it is stopped. When a connect or
// disconnect has come meanwhile the record and the tunnel are theirs: the record stays
// unknown, for that command's own exchange. A service that does not answer is left to the
// tunnel check. Then publishes, and looks the addresses up.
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
