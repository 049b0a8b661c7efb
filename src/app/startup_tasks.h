#pragma once
// The two tasks that the set-up starts once the window and the tray exist.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace ombrel::app {

class App;

// Asks the service what it is doing: a tunnel left with the kill switch armed becomes a
// kill-switch block the user can lift; one left without it is stopped. Then publishes and
// looks the addresses up.
boost::asio::awaitable<void> check_stale_kill_switch(std::shared_ptr<App> app);

// With a stored subscription: the automatic connect (when asked for), the subscription's
// refresh, the expiry notice and the latency pass, one after the other.
boost::asio::awaitable<void> startup_sequence(std::shared_ptr<App> app, bool auto_connect);

}  // namespace ombrel::app
