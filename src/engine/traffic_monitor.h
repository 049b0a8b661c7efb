#pragma once
// The traffic monitor of a connection: once a second it checks that the core still runs,
// reads the core's traffic counters for the page and guards the system proxy. Spawned by
// the connect sequence after its commit; it ends by itself when the connection changes or
// ends.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace ombrel::state {
class AppState;
}

namespace ombrel::engine {

// Watches the connection of `generation` through the core's metrics port.
boost::asio::awaitable<void> traffic_monitor(std::shared_ptr<state::AppState> app,
                                             std::uint64_t generation, std::uint16_t metrics_port);

}  // namespace ombrel::engine
