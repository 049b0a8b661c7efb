#include "support/loopback_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ombrel::test {

namespace asio = boost::asio;
using asio::ip::tcp;

LoopbackServer::LoopbackServer(Session session, std::uint16_t port)
    : session_(std::move(session)),
      acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), port)) {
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

std::uint16_t unused_loopback_port() {
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace ombrel::test
