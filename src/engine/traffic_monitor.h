#pragma once
// The traffic monitor of a connection: once a second it checks that the core still runs
// (and ends the connection as "core_crashed" when it does not), reads the core's traffic
// counters and sends the page a "stats" event; every third second it guards the system
// proxy against other programs. Spawned by the connect sequence after its commit; it ends by
// itself when the connection changes or ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ombrel/common/json.h"

namespace ombrel::state {
class AppState;
}
namespace ombrel::net {
class ProxyPlatform;
}

namespace ombrel::engine {

// The core's byte counters of the outbound "proxy" since it started.
struct TrafficTotals {
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    bool operator==(const TrafficTotals&) const = default;
};

// The totals in a reply of the metrics endpoint "/debug/vars": stats.outbound.proxy.uplink
// and .downlink, each 0 unless it is a non-negative integer. None when the body is not JSON.
std::optional<TrafficTotals> traffic_totals(std::string_view body);

// The "stats" event: {"down", "down_total", "up", "up_total"}; "up" and "down" are the
// growth since the previous reading, 0 for the first reading and when a total went down
// (the core restarted its counters).
json::Value stats_event(const std::optional<TrafficTotals>& previous, const TrafficTotals& now);

// What a monitor may be told besides its connection. The defaults are the product's.
struct MonitorOptions {
    std::chrono::milliseconds tick{1000};
    // Where the system proxy lives; null: the system's.
    net::ProxyPlatform* proxy_platform = nullptr;
};

// Every tick: ends when `generation` has moved on or the status is not "on"; runs the crash
// path when the core has gone (no core, its state unreadable, or exited); otherwise reads the
// counters from "http://127.0.0.1:{metrics_port}/debug/vars" (2 s, direct) and emits "stats".
// A failed reading skips that tick's event and keeps the previous totals; no event is sent
// once the generation has moved on during the reading. Every third tick, first, the proxy
// guard (guard_system_proxy).
// Crash path: under the lock raises the generation, drops the core, sets the status "error"
// with "core_crashed" (end_in_error), and takes out `proxy_backup` and `proxy_port`; then
// logs "the core stopped unexpectedly", restores the proxy (restore_proxy_and_log), tears the
// tunnel down (keeping the block as kill_switch_should_hold says), saves the settings and
// publishes.
boost::asio::awaitable<void> traffic_monitor(std::shared_ptr<state::AppState> app,
                                             std::uint64_t generation, std::uint16_t metrics_port,
                                             MonitorOptions options = {});

// The proxy guard of one tick, for the connection of `generation` (nothing once it has moved
// on). Proxy mode (`proxy_port` set): a system proxy other than "127.0.0.1:{proxy_port}" (on)
// is foreign, named by system_proxy_text. TUN mode (a tunnel owned, no `proxy_port`): a
// system proxy that points at a local port where nothing answers is switched off and logged
// ("system proxy {} pointed to a program that is not running; switched off"); any other
// proxy that is on is foreign, named by its server text. A foreign proxy that differs from
// `proxy_taken` is stored there and logged ("system proxy is ours again", "another program's
// system proxy is on ({}); browsers bypass the tunnel" in TUN mode, "system proxy was taken
// over by another program ({})" otherwise), then the state is published. It never takes the
// proxy back.
void guard_system_proxy(state::AppState& app, std::uint64_t generation,
                        net::ProxyPlatform& platform);

}  // namespace ombrel::engine
