#include "engine/tunnel_watchdog.h"

namespace ombrel::engine {

// Not written yet: the watchdog arrives with its own change. Until then a silent server is
// not noticed.
boost::asio::awaitable<void> tunnel_watchdog(std::shared_ptr<state::AppState>, std::uint64_t,
                                             std::uint16_t) {
    co_return;
}

}  // namespace ombrel::engine
