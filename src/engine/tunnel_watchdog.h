#pragma once
// The tunnel watchdog of a connection: a probe through the core every 20 seconds; a server
// that stopped answering goes to the failover loop or the connection is given up. Spawned by
// the connect sequence after its commit.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace ombrel::state {
class AppState;
}

namespace ombrel::engine {

// Watches the connection of `generation` through the core's SOCKS port.
boost::asio::awaitable<void> tunnel_watchdog(std::shared_ptr<state::AppState> app,
                                             std::uint64_t generation, std::uint16_t socks_port);

}  // namespace ombrel::engine
