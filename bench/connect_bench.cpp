// A connect in proxy mode, from the call until the connection is "on", through the real core
// (Debian's v2ray behind the test shim) to a VLESS server on loopback, with the registry's
// stand-in. "x_core_probe" is its time over the work it cannot avoid, measured in the same
// run: the core's start until its SOCKS port accepts, plus one probe through it. Goal: at
// most 1.5.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "core/core_process.h"
#include "core/local_ports.h"
#include "core/xray_config.h"
#include "engine/disconnect.h"
#include "net/probes.h"
#include "ombrel/platform/tcp.h"
#include "state/state.h"
#include "support/async.h"
#include "support/engine_harness.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Seconds of a core start until its SOCKS port accepts, plus one probe through it (the mean
// of several runs).
double core_and_probe_seconds(test::EngineHarness& h, const store::Server& server) {
    constexpr int kRuns = 10;
    double total = 0;
    for (int i = 0; i < kRuns; ++i) {
        auto ports = core::pick_free_ports(3);
        core::CorePorts p{ports[0], ports[1], ports[2]};
        auto config = core::build_xray_config(server.outbound.value(), {}, std::nullopt, p, {}, {});
        auto start = Clock::now();
        auto core = core::start_core(h.core_dir(), config, h.state().log_ring, "core");
        if (!core) return 0;
        while (!platform::loopback_connects(p.socks_port, 100ms)) std::this_thread::sleep_for(1ms);
        auto answer = h.io().run([&] { return net::probe_via_proxy(p.socks_port, 8s); });
        total += std::chrono::duration<double>(Clock::now() - start).count();
        core::stop_core(std::move(*core));
        if (!answer) return 0;
    }
    return total / kRuns;
}

void BM_ConnectProxyMode(benchmark::State& state) {
    test::EngineHarness h;
    h.set_servers({h.server("a", "DE", true)});
    const double floor = core_and_probe_seconds(h, h.server("a", "DE", true));
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto connected = h.connect({}, "a");
        total += std::chrono::duration<double>(Clock::now() - start).count();
        state.PauseTiming();
        if (!connected) state.SkipWithError(connected.error().c_str());
        engine::stop_connection(h.state());
        state.ResumeTiming();
    }
    const double mean = total / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["core_probe_ms"] = floor * 1000;
    state.counters["x_core_probe"] = floor > 0 ? mean / floor : 0;
}
BENCHMARK(BM_ConnectProxyMode)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace ombrel
