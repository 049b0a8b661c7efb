#pragma once
// Loopback endpoints that stand for the servers of a latency pass: each answers every HTTP
// request with 204 after a delay of its own, so that a probe through a server shows that
// server's latency. All of them run on one thread. They record when each request arrived and
// when its answer went, and the most requests that were open at the same time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ombrel/common/json.h"
#include "store/records.h"

namespace ombrel::test {

class ProbeTargets {
  public:
    using Clock = std::chrono::steady_clock;
    struct Visit {
        Clock::time_point arrived, answered;
    };

    explicit ProbeTargets(std::vector<std::chrono::milliseconds> delays);
    ~ProbeTargets();
    ProbeTargets(const ProbeTargets&) = delete;
    ProbeTargets& operator=(const ProbeTargets&) = delete;

    std::size_t size() const;
    std::uint16_t port(std::size_t i) const;
    // The requests of target i that have been answered, in order.
    std::vector<Visit> visits(std::size_t i) const;
    std::size_t most_at_once() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// An outbound of the core that sends every connection to 127.0.0.1 at the port, whatever
// its destination: a "server" whose answers come from that port.
json::Value redirect_outbound(std::uint16_t port);

// The id of the i-th server of target_subscription: i in 12 decimal digits.
std::string target_server_id(std::size_t i);

// A subscription of one server per target, in order, each leading to its target, except
// those whose index is in `dead`, which lead to a port where nothing listens.
store::Subscription target_subscription(const ProbeTargets& targets, const std::set<std::size_t>& dead);

}  // namespace ombrel::test
