#pragma once
// A TCP listener on 127.0.0.1 at a port the system picks (or a given one), with its own thread
// and runtime:
// every accepted connection runs as one coroutine of the session function. The base of the
// loopback HTTP, TLS and SOCKS fixtures. Destroying it stops everything it started.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace ombrel::test {

class LoopbackServer {
  public:
    using Session = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

    // With `share_port`, another process listening there with the same option keeps its
    // place beside this one, and the system hands each connection to one of the two.
    explicit LoopbackServer(Session session, std::uint16_t port = 0, bool share_port = false);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Connections accepted so far.
    std::size_t connections() const { return connections_; }

  private:
    boost::asio::io_context context_;
    Session session_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> connections_{0};
    std::thread thread_;
};

// A loopback port on which nothing listens (it was free a moment ago), from below the
// system's range for outgoing connections, so that it stays free for the test's length, and
// claimed for the rest of the process against every test process on the machine.
std::uint16_t unused_loopback_port();
// That many such ports, all different: for servers that a test starts in another process,
// which binds them later (a port from the system's range could meanwhile be the local end of
// any program's connection, and the server would not start).
std::vector<std::uint16_t> unused_loopback_ports(std::size_t count);

// Such ports, claimed only for this object's life: for fixtures made hundreds of times in one
// test program, whose claims would otherwise fill the range.
class ClaimedPorts {
  public:
    explicit ClaimedPorts(std::size_t count);
    ~ClaimedPorts();
    ClaimedPorts(const ClaimedPorts&) = delete;
    ClaimedPorts& operator=(const ClaimedPorts&) = delete;

    std::uint16_t operator[](std::size_t i) const { return ports_.at(i); }

  private:
    std::vector<std::uint16_t> ports_;
};

}  // namespace ombrel::test
