#include "support/loopback_server.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <random>
#include <set>

#include "core/local_ports.h"
#include "fakes/share_port.h"
#include "support/port_claim.h"

namespace ombrel::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

tcp::acceptor open_acceptor(asio::io_context& context, std::uint16_t port, bool share_port) {
    tcp::acceptor acceptor(context, tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    if (share_port) {
        boost::system::error_code ec;
        test::share_port(acceptor, ec);  // Windows shares through reuse_address alone
        if (ec) throw boost::system::system_error(ec);
    }
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    acceptor.listen();
    return acceptor;
}

}  // namespace

LoopbackServer::LoopbackServer(Session session, std::uint16_t port, bool share_port)
    : session_(std::move(session)), acceptor_(open_acceptor(context_, port, share_port)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(
        context_,
        [this]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, socket] =
                    co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                ++connections_;
                asio::co_spawn(
                    context_,
                    [this, s = std::move(socket)]() mutable -> asio::awaitable<void> {
                        try {
                            co_await session_(std::move(s));
                        } catch (const std::exception&) {
                            // The peer went away; nothing to do.
                        }
                    },
                    asio::detached);
            }
        },
        asio::detached);
    thread_ = std::thread([this] { context_.run(); });
}

LoopbackServer::~LoopbackServer() {
    context_.stop();
    thread_.join();
}

namespace {

std::mutex claims_mutex;
std::set<std::uint16_t> claimed_here;  // guarded by claims_mutex

}  // namespace

// Below the range from which the system hands out ports (to outgoing connections and to
// listeners at port 0): a port from that range may be taken by any program a moment after
// it was found free, and a test's "nothing listens there" must hold for the test's length.
// Claimed as well, so that no other test, in this process or another, picks it meanwhile.
std::uint16_t unused_loopback_port() {
    static std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> below_ephemeral(20000, 32000);
    std::lock_guard lock(claims_mutex);
    for (;;) {
        const auto port = static_cast<std::uint16_t>(below_ephemeral(rng));
        if (claimed_here.contains(port) || !core::port_is_free(port)) continue;
        if (!claim_port_machine_wide(port)) continue;
        claimed_here.insert(port);
        return port;
    }
}

std::vector<std::uint16_t> unused_loopback_ports(std::size_t count) {
    std::vector<std::uint16_t> ports;
    while (ports.size() < count) ports.push_back(unused_loopback_port());
    return ports;
}

ClaimedPorts::ClaimedPorts(std::size_t count) : ports_(unused_loopback_ports(count)) {}

ClaimedPorts::~ClaimedPorts() {
    std::lock_guard lock(claims_mutex);
    for (const std::uint16_t port : ports_) {
        release_port_machine_wide(port);
        claimed_here.erase(port);
    }
}

}  // namespace ombrel::test
