// Stand-in until the connect sequence lands: nothing connects.
#include "engine/fallback.h"

namespace ombrel::engine {

boost::asio::awaitable<Result<void>> connect_with_fallback(std::shared_ptr<state::AppState>,
                                                           std::vector<std::string>,
                                                           std::optional<std::string>,
                                                           std::optional<std::string>, bool) {
    co_return make_error("no_server");
}

boost::asio::awaitable<void> failover_loop(std::shared_ptr<state::AppState>,
                                           UnboundedReceiver<state::FailoverRequest> requests) {
    while (co_await requests.receive()) {
    }
}

boost::asio::awaitable<void> toggle_connection(std::shared_ptr<state::AppState>) {
    co_return;
}

boost::asio::awaitable<void> reconnect_after_settings(std::shared_ptr<state::AppState>,
                                                      std::optional<std::string>) {
    co_return;
}

}  // namespace ombrel::engine
