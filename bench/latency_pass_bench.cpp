// The latency pass over 200 loopback servers, 20 of them dead, with Debian's v2ray as the
// probe core (through the test shim). Each live server is an outbound that sends everything
// to a loopback endpoint answering after a delay of its own (50 to 250 ms).
//
// Three rounds, each a whole pass and then every live server probed alone (through a probe
// core of the same configuration, one server after the other).
//
// Figures:
//   ratio_to_ideal     the pass's mean time over the ideal schedule: 2 sweeps of ceil(N / 8)
//                      rounds, each as long as the slowest server's solo probe. Goal: <= 1.2.
//   worst_deviation_%  the largest difference between a live server's result in a sweep of
//                      the pass and its solo probe, in percent of the solo probe. Goal: <= 10.
//                      Each side is that server's fastest of its three rounds: its result in
//                      that sweep of each pass, and its probe alone. Noise on a busy machine
//                      only ever adds time, and a round apart a stretch of it cannot reach all
//                      three of one server's probes; what the pass itself does to a result
//                      (eight probes at once through one core, a probe's place in its wave)
//                      happens in every pass and stays in the fastest. Taken from one pass
//                      alone, the figure was the machine's worst moment among 360 results: a
//                      few milliseconds of a late wake-up on a 50 ms server passed 10 %, and
//                      four busy cores beside it took it to 12 and 32 %.
//   mean_deviation_%   the difference of every result of every pass from its server's solo
//                      probe, averaged: what the pass adds to a result at random shows here.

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
constexpr std::size_t kRounds = 3;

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

    // The probe core of the solo probes, started once and idle while the passes run. It holds
    // all its ports before the first pass picks free ones: a port it had not bound yet could
    // be handed to the pass's core too.
    auto ports = core::pick_free_ports(kServers);
    auto core = core::start_core_with_text(core_dir, engine::build_probe_config(servers, ports),
                                           std::make_shared<store::LogBuffer>(), "probe");
    const auto all_accept = [&] {
        return std::all_of(ports.begin(), ports.end(),
                           [](std::uint16_t port) { return platform::loopback_connects(port, 100ms); });
    };
    if (!core || !test::wait_for(all_accept)) {
        state.SkipWithError("the probe core did not start");
        net::set_outside_addresses(old);
        return;
    }

    // Per live server and sweep, its fastest result over the passes; per live server, its
    // fastest probe alone; and every result of every pass, for the mean.
    std::map<std::pair<std::size_t, std::size_t>, double> fastest_in_sweep;
    std::map<std::size_t, double> solo;
    std::vector<std::pair<std::size_t, double>> every_result;
    double pass_seconds = 0;
    for (auto _ : state) {
        for (std::size_t round = 0; round < kRounds; ++round) {
            auto app = test::make_test_app(box / ("data" + std::to_string(round)), core_dir);
            app.state().with_lock([&](StateInner& s) { s.subscription = sub; });
            auto start = Clock::now();
            test::run_to_end([&] { return engine::run_probe_pass(app.created.state); });
            pass_seconds += std::chrono::duration<double>(Clock::now() - start).count();
            // A server's results come in the order of the sweeps.
            std::map<std::size_t, std::size_t> sweeps_seen;
            for (auto& [name, payload] : app.hooks->events()) {
                if (name != "ping") continue;
                const std::size_t i = std::stoul(payload["id"].get<std::string>());
                const std::size_t sweep = sweeps_seen[i]++;
                if (!payload["ms"].is_number()) continue;
                const double ms = payload["ms"].get<double>();
                auto [at, first] = fastest_in_sweep.try_emplace({i, sweep}, ms);
                if (!first) at->second = std::min(at->second, ms);
                every_result.emplace_back(i, ms);
            }
            for (std::size_t i = 0; i < kServers; ++i) {
                if (dead.count(i)) continue;
                auto ms = test::run_to_end(
                    [&] { return net::probe_via_proxy(ports[i], engine::kPassProbeLimit); });
                if (!ms) continue;
                auto [at, first] = solo.try_emplace(i, *ms);
                if (!first) at->second = std::min(at->second, static_cast<double>(*ms));
            }
        }
    }
    core::stop_core(std::move(*core));
    net::set_outside_addresses(old);
    if (solo.size() != kServers - kDead) {
        state.SkipWithError("a live server did not answer alone");
        return;
    }
    pass_seconds /= static_cast<double>(kRounds);

    double slowest = 0, worst = 0, sum = 0;
    for (const auto& [i, alone] : solo) slowest = std::max(slowest, alone / 1000.0);
    for (const auto& [key, ms] : fastest_in_sweep) {
        const double alone = solo[key.first];
        worst = std::max(worst, 100.0 * std::abs(ms - alone) / alone);
    }
    for (const auto& [i, ms] : every_result) sum += 100.0 * std::abs(ms - solo[i]) / solo[i];
    const std::size_t compared = every_result.size();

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
