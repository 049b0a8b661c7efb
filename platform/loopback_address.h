#pragma once
// The socket address of a loopback port, written once for both systems: the including file
// brings in its system's socket headers first (sys/socket.h and netinet/in.h, or
// winsock2.h and ws2tcpip.h), which declare the same names.

#include <cstdint>

#include "ombrel/platform/tcp.h"

namespace ombrel::platform::detail {

// 127.0.0.1 or ::1 at the port.
inline sockaddr_storage loopback_address(std::uint16_t port, Loopback which) {
    sockaddr_storage storage{};
    if (which == Loopback::ipv4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr = in6addr_loopback;
    }
    return storage;
}

inline int address_size(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The port of a bound IPv4 socket's address as the system reports it.
inline std::uint16_t address_port(const sockaddr_in& address) {
    return static_cast<std::uint16_t>(ntohs(address.sin_port));
}

}  // namespace ombrel::platform::detail
