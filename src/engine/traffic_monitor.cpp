#include "engine/traffic_monitor.h"

namespace ombrel::engine {

// Not written yet: the monitor arrives with its own change. Until then a connection runs
// unwatched.
boost::asio::awaitable<void> traffic_monitor(std::shared_ptr<state::AppState>, std::uint64_t,
                                             std::uint16_t) {
    co_return;
}

}  // namespace ombrel::engine
