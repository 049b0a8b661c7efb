// Stand-in until the latency pass lands: nothing is measured.
#include "engine/latency_pass.h"

namespace ombrel::engine {

boost::asio::awaitable<void> run_probe_pass(std::shared_ptr<state::AppState>) {
    co_return;
}

}  // namespace ombrel::engine
