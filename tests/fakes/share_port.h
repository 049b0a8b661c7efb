#pragma once
// Lets a listening socket share its port with other sockets that ask the same, as the proxy
// core does on Linux (SO_REUSEPORT): the system then hands each connection to one of them.
// Windows has no such option; there nothing is set.

#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

namespace ombrel::test {

template <class Acceptor>
void share_port(Acceptor& acceptor, boost::system::error_code& ec) {
#ifdef SO_REUSEPORT
    acceptor.set_option(boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true),
                        ec);
#else
    (void)acceptor;
    (void)ec;
#endif
}

}  // namespace ombrel::test
