#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/local_ports.h"

namespace ombrel::core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// When a core ends, the connections it held are closed from its side first and wait out
// TIME_WAIT on its port. The core binds such a port again at once, and so must the check.
TEST(LocalPorts, APortWhoseConnectionsEndedIsFreeAtOnce) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();
    served.close();  // the listening side closes first, as a core that is killed does
    acceptor.close();
    client.close();
    EXPECT_TRUE(port_is_free(port));
}

}  // namespace
}  // namespace ombrel::core
