#pragma once
// A loopback SOCKS5 server (no authentication, CONNECT only) that records each CONNECT it
// gets and relays the connection to the target. Only loopback targets are reached: IPv4 and
// IPv6 loopback addresses, "localhost", and names routed with `route`; anything else is
// answered "host unreachable", so no test ever resolves or reaches an outside name.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace ombrel::test {

struct SocksConnect {
    unsigned address_type = 0;  // 1: IPv4, 3: domain name, 4: IPv6
    std::string host;           // the address as text, or the name as sent
    std::uint16_t port = 0;
};

class Socks5Server {
  public:
    // At a port the system picks, or at `port` (shared as LoopbackServer says).
    explicit Socks5Server(std::uint16_t port = 0, bool share_port = false);

    std::uint16_t port() const { return server_->port(); }
    std::size_t connections() const { return server_->connections(); }
    std::vector<SocksConnect> connects() const;
    // Sends CONNECTs to `name` to 127.0.0.1 at the requested port.
    void route(const std::string& name);

  private:
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

    mutable std::mutex mutex_;
    std::vector<SocksConnect> connects_;
    std::vector<std::string> routes_;
    std::unique_ptr<LoopbackServer> server_;  // last: stopped before the rest goes
};

}  // namespace ombrel::test
