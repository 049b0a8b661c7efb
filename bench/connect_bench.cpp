// A connect in proxy mode, from the call until the connection is "on", through the real core
// (Debian's v2ray behind the test shim) to a VLESS server on loopback, with the registry's
// stand-in. "x_core_probe" is its time over the work it cannot avoid, measured in the same
// run, side by side: the core's start until its SOCKS port accepts, plus one probe through
// it. Goal: at most 1.5.

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/core_process.h"
#include "core/local_ports.h"
#include "core/xray_config.h"
#include "engine/disconnect.h"
#include "net/probes.h"
#include "ombrel/platform/tcp.h"
#include "state/state.h"
#include "side_by_side.h"
#include "support/async.h"
#include "support/engine_harness.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Seconds of one core start until its SOCKS port accepts, plus one probe through it; none when
// either failed.
std::optional<double> core_and_probe_seconds(test::EngineHarness& h, const store::Server& server) {
    auto ports = core::pick_free_ports(3);
    if (ports.size() != 3) return std::nullopt;
    core::CorePorts p{ports[0], ports[1], ports[2]};
    auto config = core::build_xray_config(server.outbound.value(), {}, std::nullopt, p, {}, {});
    auto start = Clock::now();
    auto core = core::start_core(h.core_dir(), config, h.state().log_ring, "core");
    if (!core) return std::nullopt;
    while (!platform::loopback_connects(p.socks_port, 100ms)) std::this_thread::sleep_for(1ms);
    auto answer = h.io().run([&] { return net::probe_via_proxy(p.socks_port, 8s); });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    core::stop_core(std::move(*core));
    if (!answer) return std::nullopt;
    return seconds;
}

// The connect and the work it cannot avoid, side by side in rounds: "x_core_probe" is the
// median over the rounds of one connect's time over one core start and probe.
void BM_ConnectProxyMode(benchmark::State& state) {
    test::EngineHarness h;
    h.set_servers({h.server("a", "DE", true)});
    const store::Server server = h.server("a", "DE", true);
    auto connect = [&]() -> std::optional<double> {
        auto start = Clock::now();
        auto connected = h.connect({}, "a");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        engine::stop_connection(h.state());
        if (!connected) return std::nullopt;
        return seconds;
    };
    bench::side_by_side(state, connect, [&] { return core_and_probe_seconds(h, server); });
    if (state.counters.count("a_over_b")) state.counters["x_core_probe"] = state.counters["a_over_b"];
}
BENCHMARK(BM_ConnectProxyMode)->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace
}  // namespace ombrel
