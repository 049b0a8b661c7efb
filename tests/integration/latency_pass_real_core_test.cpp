// The latency pass with a real core (Debian's v2ray through the shim). Its servers are
// outbounds that send everything to loopback endpoints of their own, each answering after a
// delay of its own, so that every result shows which server it measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "state/state.h"
#include "engine/latency_pass.h"
#include "net/probes.h"
#include "support/app_state.h"
#include "support/async.h"
#include "support/core_dirs.h"
#include "support/loopback_http.h"
#include "support/probe_targets.h"
#include "support/sandbox.h"

namespace ombrel::engine {
namespace {

using namespace state;
using namespace store;

using namespace std::chrono_literals;

using test::target_server_id;

TEST(LatencyPassRealCore, EveryServerTwiceAtMostEightAtATime) {
    constexpr std::size_t kServers = 20;
    const std::set<std::size_t> dead = {2, 7, 11, 16, 19};
    std::vector<std::chrono::milliseconds> delays;
    for (std::size_t i = 0; i < kServers; ++i) delays.push_back(200ms + 20ms * i);
    test::ProbeTargets targets(delays);
    test::LoopbackHttpServer check;  // never reached: every server redirects
    auto old = net::set_outside_addresses({check.url("/generate_204"), check.url("/"),
                                           check.url("/json")});

    test::Sandbox box;
    auto app = test::make_test_app(box / "data", test::shim_core_dir(box));
    app.state().with_lock(
        [&](StateInner& s) { s.subscription = test::target_subscription(targets, dead); });

    test::run_to_end([&] { return engine::run_probe_pass(app.created.state); });
    net::set_outside_addresses(old);

    std::map<std::string, std::vector<json::Value>> results;
    std::vector<std::string> order;
    for (auto& [name, payload] : app.hooks->events()) {
        ASSERT_EQ(name, "ping");
        order.push_back(payload["id"].get<std::string>());
        results[order.back()].push_back(payload["ms"]);
    }
    ASSERT_EQ(order.size(), 2 * kServers);
    // The first sweep holds every server once, and so does the second.
    EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + kServers).size(), kServers);
    for (std::size_t i = 0; i < kServers; ++i) {
        SCOPED_TRACE(target_server_id(i));
        const auto& ms = results[target_server_id(i)];
        ASSERT_EQ(ms.size(), 2u);
        for (const auto& m : ms) {
            if (dead.count(i)) {
                EXPECT_TRUE(m.is_null());
            } else {
                ASSERT_TRUE(m.is_number_unsigned()) << m.dump();
                EXPECT_GE(m.get<std::uint64_t>(), static_cast<std::uint64_t>(delays[i].count()));
            }
        }
    }
    app.state().with_lock([&](StateInner& s) {
        for (std::size_t i = 0; i < kServers; ++i)
            EXPECT_EQ(s.probe_history[target_server_id(i)].size(), 2u);
        EXPECT_FALSE(s.pinging);
    });
    EXPECT_EQ(app.hooks->publications(), 2);

    EXPECT_LE(targets.most_at_once(), engine::kProbesInFlight);
    EXPECT_GT(targets.most_at_once(), 1u);
    // No probe of the second sweep began before every probe of the first had its answer.
    test::ProbeTargets::Clock::time_point first_done{}, second_began = test::ProbeTargets::Clock::time_point::max();
    for (std::size_t i = 0; i < kServers; ++i) {
        if (dead.count(i)) continue;
        auto visits = targets.visits(i);
        ASSERT_EQ(visits.size(), 2u);
        first_done = std::max(first_done, visits[0].answered);
        second_began = std::min(second_began, visits[1].arrived);
    }
    EXPECT_LT(first_done, second_began);
    EXPECT_TRUE(check.requests().empty());
}

}  // namespace
}  // namespace ombrel::engine
