#pragma once
// The tunnel watchdog of a connection: a probe through the core every 20 seconds. Two failed
// probes in a row while the internet answers directly mean the server has stopped
// responding: the server goes to the failover loop (automatic failover on) or the connection
// is given up. Spawned by the connect sequence after its commit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace ombrel::state {
class AppState;
}
namespace ombrel::net {
class ProxyPlatform;
}

namespace ombrel::engine {

// What a watchdog may be told besides the Part's arguments. The defaults are the product's;
// the direct endpoints are net::outside_addresses().direct_endpoints.
struct WatchdogOptions {
    std::chrono::milliseconds interval{20000};
    std::chrono::milliseconds first_probe{8000};
    std::chrono::milliseconds second_probe{6000};
    std::chrono::milliseconds endpoint_limit{4000};
    // Where the system proxy lives; null: the system's.
    net::ProxyPlatform* proxy_platform = nullptr;
    // Whether the internet answers directly, within the limit for each endpoint; null:
    // net::internet_answers_directly.
    std::function<boost::asio::awaitable<bool>(std::chrono::milliseconds)> internet_check;
};

// Every interval, while the connection of `generation` is on: in TUN mode (a `tun_session`
// held) the service's "status" first, where `running` false, or no service at all, is a
// failed round by itself ("the service's tunnel is not running" logged, the server's health
// left alone); then a probe through the SOCKS port, and after a failure a second one. Both
// failed: when no direct endpoint answers either, logs "the tunnel is silent, but so is the
// internet — waiting" and goes on. Otherwise logs "{server label} stopped responding",
// records a failed probe for the server. Either failed round then
// sends (generation, server id) to the failover loop (automatic failover on) and ends, or
// gives up: the connection becomes "error" with "server_unreachable" (`blocked` as
// kill_switch_should_hold says; no start time, exit address or proxy_taken), the proxy is
// restored, the tunnel torn down (keeping the block as held), the core stopped, the settings
// saved, the state published, and the notice Disconnected sent with "The server stopped
// responding." (setting lang "en") or "Сервер перестал отвечать.". Ends at its next wake-up
// once the generation has moved on or the status has left "on", and does not act for a
// connection that ended while it checked the internet. A round that fails by an exception is
// logged ("tunnel watchdog: job failed: {}") and the watch goes on.
boost::asio::awaitable<void> tunnel_watchdog(std::shared_ptr<state::AppState> app,
                                             std::uint64_t generation, std::uint16_t socks_port,
                                             WatchdogOptions options = {});

}  // namespace ombrel::engine
