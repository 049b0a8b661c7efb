#pragma once
// The tunnel watchdog of a connection: a probe through the core every 20 seconds. Two failed
// probes in a row while the internet answers directly mean the server has stopped
// responding: the server goes to the failover loop (automatic failover on) or the connection
// is given up. Spawned by the connect sequence after its commit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/connect.h"

namespace ombrel::state {
class AppState;
}
namespace ombrel::net {
class ProxyPlatform;
}

namespace ombrel::engine {

// What a watchdog may be told besides its connection. The defaults are the product's;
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
    // How a connection whose tunnel died under a live server is made again; null:
    // connect_again.
    std::function<boost::asio::awaitable<std::optional<ConnectError>>(
        std::shared_ptr<state::AppState>, std::uint64_t generation, std::string server_id,
        std::string why)>
        connect_again;
};

// The connection of `generation`, whose tunnel the service no longer runs as it was made
// (`why`) while its server still answers through the core, made again on that server: one
// attempt, claimed only while the state is still at `generation`, with the settings in force,
// marked in `restarted_connection` so that its own watchdog does not do it again before it
// has run well; "{why}; connecting again to {server label}" is logged once the claim stands.
// None when that is done (the connection is on again, or a later command superseded the
// attempt); otherwise how the connection was left for the failover or the give-up: the
// failed attempt's generation and error ("{server label} failed: {error}" logged), or the old
// generation and no error when the server has left the list.
boost::asio::awaitable<std::optional<ConnectError>> connect_again(
    std::shared_ptr<state::AppState> app, std::uint64_t generation, std::string server_id,
    std::string why);

// Every interval, while the connection of `generation` is on: in TUN mode (`tun`) the
// service's status first, held against the tunnel record under the lane
// (compare_with_service); then a probe through the SOCKS port, and after a failure a second
// one. With the tunnel as the record holds it (or in proxy mode), both failed: when no direct
// endpoint answers either, logs "the tunnel is silent, but so is the internet — waiting" and
// goes on. A round in which the probe answered ends the mark of a connection made again,
// which may then be made again when its tunnel dies once more. A tunnel gone (the record
// holds none, sing-box does not run, the status names another tunnel or kill switch, or no
// service is there) while the server answers through the core: the connection is made again
// on that server (connect_again, with "the service's tunnel is not running" or "the service's
// tunnel is not the one this connection asked for"), and only when that fails does the round
// go on as a failed one; a connection that was itself made so and has not run a good round
// since logs that reason alone instead. In both the server's health is left alone, and a
// give-up names the tunnel's failure: the failed attempt's error, else "tun:service_missing"
// or "tun:no_traffic". A service that does not answer its status is not judged by it that
// round. Otherwise (the server silent) logs "{server label} stopped responding" and records a
// failed probe for the server, and a give-up is "server_unreachable". A failed round then
// sends (generation, server id) to the failover loop (automatic failover on) and ends, or
// gives up: the connection becomes "error" (shown blocked while the record says a block may
// be in force; no start time, exit address or proxy_taken), the proxy is restored, the tunnel
// torn down (keeping the block as kill_switch_should_hold says), the core stopped, the
// settings saved, the state published, and the notice Disconnected sent with "The server
// stopped responding." (setting lang "en") or "Сервер перестал отвечать.". Ends at its next
// wake-up once the generation has moved on or the status has left "on", and does not act for
// a connection that ended while it checked the internet. A round that fails by an exception
// is logged ("tunnel watchdog: job failed: {}") and the watch goes on.
boost::asio::awaitable<void> tunnel_watchdog(std::shared_ptr<state::AppState> app,
                                             std::uint64_t generation, std::uint16_t socks_port,
                                             bool tun, WatchdogOptions options = {});

}  // namespace ombrel::engine
