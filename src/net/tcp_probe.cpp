#include "net/tcp_probe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ombrel {

bool tcp_connects_within(std::string_view ip, std::uint16_t port, std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(ip), ec);
    if (ec) return false;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    bool connected = false;
    socket.async_connect({address, port},
                         [&](const boost::system::error_code& result) { connected = !result; });
    io.run_for(limit);
    socket.close(ec);
    return connected;
}

}  // namespace ombrel
