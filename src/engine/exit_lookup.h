#pragma once
// The home and exit addresses of the shared state, looked up and stored as `home` and
// `exit`.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace ombrel::state {
class AppState;
}

namespace ombrel::engine {

// Looks up the home address directly and stores it as `home`; then, when a connection core
// runs, the exit address through its SOCKS port, stored as `exit` only while the connection
// generation is still the one read at the start. Publishes after each store.
boost::asio::awaitable<void> refresh_exit_info(std::shared_ptr<state::AppState> app);

// Looks up the exit address through the new connection's SOCKS port and stores it as `exit`
// unless the connection generation has moved on; publishes after the store.
boost::asio::awaitable<void> lookup_exit_after_connect(std::shared_ptr<state::AppState> app,
                                                       std::uint64_t generation, std::string lang,
                                                       std::uint16_t port);

}  // namespace ombrel::engine
