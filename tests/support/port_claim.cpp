#include "support/port_claim.h"

#include <map>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace ombrel::test {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// A claim is a UDP socket bound to the same port number on loopback: the system keeps UDP
// ports apart from TCP ones, so the claim leaves the TCP port to the test, every process on
// the machine sees it (Wine's included, whose prefixes share nothing else), and it goes when
// the process ends, however it ends.
std::mutex mutex;
asio::io_context& context() {
    static asio::io_context io;
    return io;
}
// Made after the context, so gone before it.
std::map<std::uint16_t, udp::socket>& claims() {
    static std::map<std::uint16_t, udp::socket> held = (context(), std::map<std::uint16_t, udp::socket>{});
    return held;
}

}  // namespace

bool claim_port_machine_wide(std::uint16_t port) {
    std::lock_guard lock(mutex);
    udp::socket socket(context());
    boost::system::error_code error;
    socket.open(udp::v4(), error);
    if (error) return false;
    socket.bind({asio::ip::address_v4::loopback(), port}, error);
    if (error) return false;
    claims().insert_or_assign(port, std::move(socket));
    return true;
}

void release_port_machine_wide(std::uint16_t port) {
    std::lock_guard lock(mutex);
    claims().erase(port);
}

}  // namespace ombrel::test
