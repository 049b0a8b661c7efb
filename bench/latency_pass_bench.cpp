// The latency pass over 200 loopback servers, 20 of them dead, with Debian's v2ray as the
// probe core (through the test shim). Each live server is an outbound that sends everything
// to a loopback endpoint answering after a delay of its own (50 to 250 ms).
//
// Figures:
//   ratio_to_ideal     the pass's time over the ideal schedule: 2 sweeps of ceil(N / 8)
//                      rounds, each as long as the slowest server's solo probe. Goal: <= 1.2.
//   worst_deviation_%  the largest difference between a live server's result in the pass
//                      and its solo probe (the same server probed alone through a probe core
//                      of the same configuration; the fastest of three such probes, made in
//                      three rounds over the servers), in percent of the solo probe. Goal: <= 10.
//   mean_deviation_%   the same, averaged over the live servers' results.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "state/state.h"
#include "core/core_process.h"
#include "core/local_ports.h"
#include "engine/latency_pass.h"
#include "net/probes.h"
#include "ombrel/platform/tcp.h"
#include "store/log.h"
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
using Clock = std::chrono::steady_clock;

constexpr std::size_t kServers = 200;
constexpr std::size_t kDead = 20;
constexpr std::size_t kSoloProbes = 3;

void BM_LatencyPass200Servers(benchmark::State& state) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> delay_ms(50, 250);
    std::vector<std::chrono::milliseconds> delays;
    for (std::size_t i = 0; i < kServers; ++i) delays.emplace_back(delay_ms(rng));
    std::set<std::size_t> dead;
    while (dead.size() < kDead) dead.insert(std::uniform_int_distribution<std::size_t>(0, kServers - 1)(rng));
    test::ProbeTargets targets(delays);
    test::LoopbackHttpServer check;  // never reached: every server redirects
    auto old = net::set_outside_addresses(
        {check.url("/generate_204"), check.url("/"), check.url("/json")});

    test::Sandbox box;
    const auto core_dir = test::shim_core_dir(box);
    const Subscription sub = test::target_subscription(targets, dead);
    std::vector<engine::ProbeTarget> servers;
    for (const auto& server : sub.servers) servers.push_back({server.id, server.outbound});

    double pass_seconds = 0;
    std::map<std::string, std::vector<double>> batch;
    for (auto _ : state) {
        auto app = test::make_test_app(box / "data", core_dir);
        app.state().with_lock([&](StateInner& s) { s.subscription = sub; });
        auto start = Clock::now();
        test::run_to_end([&] { return engine::run_probe_pass(app.created.state); });
        pass_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        for (auto& [name, payload] : app.hooks->events())
            if (payload["ms"].is_number())
                batch[payload["id"].get<std::string>()].push_back(payload["ms"].get<double>());
    }
    pass_seconds /= static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));

    // Each live server alone, through a probe core of the same configuration.
    auto ports = core::pick_free_ports(kServers);
    auto core = core::start_core_with_text(core_dir, engine::build_probe_config(servers, ports),
                                           std::make_shared<store::LogBuffer>(), "probe");
    if (!core || !test::wait_for([&] { return platform::loopback_connects(ports[0], 100ms); })) {
        state.SkipWithError("the probe core did not start");
        net::set_outside_addresses(old);
        return;
    }
    // Three rounds over the live servers, each probed alone. Noise on a busy machine only
    // ever adds time, so a server's fastest probe is its own time; and a round apart, a
    // stretch of noise cannot reach all three probes of one server. (Taken as the median of
    // three probes in a row, a reference probed in such a stretch was 9 ms slow, and a pass
    // result right on the server's delay counted 13 % off.)
    std::map<std::size_t, std::uint32_t> solo;
    for (std::size_t round = 0; round < kSoloProbes; ++round) {
        for (std::size_t i = 0; i < kServers; ++i) {
            if (dead.count(i)) continue;
            auto ms = test::run_to_end([&] { return net::probe_via_proxy(ports[i], engine::kPassProbeLimit); });
            if (ms) solo[i] = solo.count(i) ? std::min(solo[i], *ms) : *ms;
        }
    }
    double slowest = 0, worst = 0, sum = 0;
    std::size_t compared = 0;
    if (solo.size() != kServers - kDead) state.SkipWithError("a live server did not answer alone");
    for (std::size_t i = 0; i < kServers && solo.size() == kServers - kDead; ++i) {
        if (dead.count(i)) continue;
        const double alone = solo[i];
        slowest = std::max(slowest, alone / 1000.0);
        for (double ms : batch[test::target_server_id(i)]) {
            double deviation = 100.0 * std::abs(ms - alone) / alone;
            worst = std::max(worst, deviation);
            sum += deviation;
            ++compared;
        }
    }
    core::stop_core(std::move(*core));
    net::set_outside_addresses(old);

    const double rounds = std::ceil(static_cast<double>(kServers) / engine::kProbesInFlight);
    state.counters["pass_s"] = pass_seconds;
    state.counters["ratio_to_ideal"] = pass_seconds / (2 * rounds * slowest);
    state.counters["worst_deviation_%"] = worst;
    state.counters["mean_deviation_%"] = compared ? sum / static_cast<double>(compared) : 0;
    state.counters["live_results"] = static_cast<double>(compared);
}
BENCHMARK(BM_LatencyPass200Servers)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace ombrel::engine
