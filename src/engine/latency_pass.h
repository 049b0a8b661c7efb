#pragma once
// The latency pass over every server of the stored subscription. (Stand-in declaration until
// the pass lands; the signature is final.)

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace ombrel::state {
class AppState;
}

namespace ombrel::engine {

// Measures every server; returns at once while another pass runs or without servers.
boost::asio::awaitable<void> run_probe_pass(std::shared_ptr<state::AppState> app);

}  // namespace ombrel::engine
