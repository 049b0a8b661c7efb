/*
 * Serves each connection the LoopbackServer accepts as one SOCKS5 session: it reads the greeting
 * and accepts only "no authentication", reads the request, records it, then either answers with a
 * failure code and stops or connects upstream and relays bytes both ways. `mutex_` guards
 * `connects_` and `routes_`, which the test thread reads and writes while sessions run. Any failed
 * read or write in the handshake throws out of `serve` and ends the session.
 */
#include "support/socks5_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>

namespace ombrel::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Copies until a read fails (end of stream included) or a write fails, then shuts down sending on
// `to`, so its peer sees the end while the other direction may still run.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 8192> buffer;
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                                         asio::as_tuple(asio::use_awaitable));
        if (wec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

Socks5Server::Socks5Server(std::uint16_t port, bool share_port)
    : server_(std::make_unique<LoopbackServer>(
          [this](tcp::socket socket) { return serve(std::move(socket)); }, port, share_port)) {}

std::vector<SocksConnect> Socks5Server::connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
}

void Socks5Server::route(const std::string& name) {
    std::lock_guard lock(mutex_);
    routes_.push_back(name);
}

asio::awaitable<void> Socks5Server::serve(tcp::socket client) {
    // Greeting: version, method count, methods. Only "no authentication" is offered.
    unsigned char head[2];
    co_await asio::async_read(client, asio::buffer(head), asio::use_awaitable);
    // `head[1]` is the method count; a count of 0 gives an empty list and so a refusal.
    std::vector<unsigned char> methods(head[1]);
    co_await asio::async_read(client, asio::buffer(methods), asio::use_awaitable);
    // Without version 5 and method 0 among those offered, the reply is 0xFF (no acceptable method)
    // and the session ends.
    const bool no_auth = head[0] == 5 && std::count(methods.begin(), methods.end(), 0) > 0;
    const unsigned char choice[2] = {5, static_cast<unsigned char>(no_auth ? 0x00 : 0xFF)};
    co_await asio::async_write(client, asio::buffer(choice), asio::use_awaitable);
    if (!no_auth) co_return;

    // Request: version, command, reserved, address type, address, port.
    unsigned char request[4];
    co_await asio::async_read(client, asio::buffer(request), asio::use_awaitable);
    SocksConnect connect;
    connect.address_type = request[3];
    asio::ip::address target;
    bool reachable = false;
    // Address type 1 is four bytes, 4 is sixteen; either is reached only when it is a loopback
    // address.
    if (request[3] == 1) {
        asio::ip::address_v4::bytes_type bytes;
        co_await asio::async_read(client, asio::buffer(bytes), asio::use_awaitable);
        target = asio::ip::address_v4(bytes);
        reachable = target.is_loopback();
    } else if (request[3] == 4) {
        asio::ip::address_v6::bytes_type bytes;
        co_await asio::async_read(client, asio::buffer(bytes), asio::use_awaitable);
        target = asio::ip::address_v6(bytes);
        reachable = target.is_loopback();
    } else if (request[3] == 3) {
        unsigned char length = 0;
        co_await asio::async_read(client, asio::buffer(&length, 1), asio::use_awaitable);
        connect.host.resize(length);
        co_await asio::async_read(client, asio::buffer(connect.host), asio::use_awaitable);
        std::lock_guard lock(mutex_);
        reachable = connect.host == "localhost" ||
                    std::find(routes_.begin(), routes_.end(), connect.host) != routes_.end();
        target = asio::ip::address_v4::loopback();
    } else {
        co_return;
    }
    if (request[3] != 3) connect.host = target.to_string();
    unsigned char port[2];
    co_await asio::async_read(client, asio::buffer(port), asio::use_awaitable);
    // The port is big-endian: bytes 0x1F 0x90 give 8080.
    connect.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
    {
        // Recorded before the reply is chosen, so refused and unreachable requests are listed too.
        std::lock_guard lock(mutex_);
        connects_.push_back(connect);
    }

    tcp::socket upstream(client.get_executor());
    // A version other than 5 or a command other than CONNECT gives 0x07 (command not supported);
    // an unreachable target gives 0x04 (host unreachable); a failed upstream connect turns 0x00
    // into 0x05 (connection refused).
    unsigned char reply = request[0] != 5 || request[1] != 1 ? 0x07 : reachable ? 0x00 : 0x04;
    if (reply == 0x00) {
        auto [ec] = co_await upstream.async_connect(tcp::endpoint(target, connect.port),
                                                    asio::as_tuple(asio::use_awaitable));
        if (ec) reply = 0x05;
    }
    // The bound address is not used by clients; report 0.0.0.0:0.
    const unsigned char answer[10] = {5, reply, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(client, asio::buffer(answer), asio::use_awaitable);
    if (reply != 0x00) co_return;

    using namespace asio::experimental::awaitable_operators;
    // Ends only when both directions have finished.
    co_await (pump(client, upstream) && pump(upstream, client));
}

}  // namespace ombrel::test
