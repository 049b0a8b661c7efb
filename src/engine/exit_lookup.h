#pragma once
// The home and exit addresses of the shared state, looked up and stored as `home` and
// `exit`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace ombrel::state {
class AppState;
}

namespace ombrel::engine {

// Looks up the home address directly and stores it as `home`; then, when a connection core
// runs, the exit address through its SOCKS port, stored as `exit` only while the connection
// generation is still the one read at the start. Publishes after each store.
boost::asio::awaitable<void> refresh_exit_info(std::shared_ptr<state::AppState> app);

// How the lookup after a connect tries again; the defaults are the product's.
struct ExitLookupOptions {
    // The pauses before the second and each later try: one try more than pauses in all. A
    // lookup right after a connect fails mostly for a moment (a busy machine that lets a
    // request's time-out pass, a fresh route through the server, a service that refuses a
    // burst): pauses doubling from 2 s ride such a moment out over some 14 s besides the
    // tries' own time, while four tries bound what one connection asks of the services (they
    // limit their free use) when the exit cannot be looked up through its server at all. At
    // most 4 x 16 s of requests (lookup_ip_info: two of 8 s each) and 14 s of pauses: the
    // exit is known, or not looked for any more, some 78 s after the connect.
    std::vector<std::chrono::milliseconds> pauses{std::chrono::seconds(2), std::chrono::seconds(4),
                                                  std::chrono::seconds(8)};
};

// Looks up the exit address through the new connection's SOCKS port and stores it as `exit`;
// a lookup that gives none is tried again after each of `options.pauses` in turn. Every try
// is made, and its answer stored, only while the connection generation is still
// `generation`: a connection that ended meanwhile stores nothing and ends the tries.
// Publishes after the store.
boost::asio::awaitable<void> lookup_exit_after_connect(std::shared_ptr<state::AppState> app,
                                                       std::uint64_t generation, std::string lang,
                                                       std::uint16_t port,
                                                       ExitLookupOptions options = {});

}  // namespace ombrel::engine
