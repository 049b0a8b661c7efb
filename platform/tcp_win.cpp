#include <winsock2.h>
#include <ws2tcpip.h>
// mstcpip.h needs the two above first.
#include <mstcpip.h>

#include <mutex>

#include "ombrel/platform/os_error.h"
#include "ombrel/platform/tcp.h"

namespace ombrel::platform {
namespace {

// Winsock needs one start-up per process; it is never cleaned up, since sockets may be in
// use until the process ends.
void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// 127.0.0.1 or ::1 at the port.
sockaddr_storage loopback_address(std::uint16_t port, Loopback which) {
    sockaddr_storage storage{};
    if (which == Loopback::ipv4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        *v4 = loopback_address(port);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr = in6addr_loopback;
    }
    return storage;
}

int address_size(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

SOCKET new_socket(int family = AF_INET) {
    start_winsock();
    return WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

std::string socket_error_text() {
    return os_error_text(WSAGetLastError());
}

}  // namespace

Result<LoopbackListener> LoopbackListener::open(std::uint16_t port) {
    SOCKET s = new_socket();
    if (s == INVALID_SOCKET) return make_error(socket_error_text());
    sockaddr_in address = loopback_address(port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, SOMAXCONN) != 0) {
        std::string text = socket_error_text();
        closesocket(s);
        return make_error(std::move(text));
    }
    return LoopbackListener(static_cast<NativeSocket>(s));
}

void LoopbackListener::close() {
    if (open_) closesocket(static_cast<SOCKET>(socket_));
    open_ = false;
}

Result<std::uint16_t> LoopbackListener::port() const {
    sockaddr_in address{};
    int size = sizeof address;
    if (::getsockname(static_cast<SOCKET>(socket_), reinterpret_cast<sockaddr*>(&address), &size) !=
        0)
        return make_error(socket_error_text());
    return static_cast<std::uint16_t>(ntohs(address.sin_port));
}

bool loopback_connects(std::uint16_t port, std::chrono::milliseconds limit, Loopback which) {
    sockaddr_storage address = loopback_address(port, which);
    SOCKET s = new_socket(address.ss_family);
    if (s == INVALID_SOCKET) return false;
    fail_fast_on_refusal(static_cast<NativeSocket>(s));
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    bool connected = false;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), address_size(address)) == 0) {
        connected = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
        if (micros < 0) micros = 0;
        timeval wait{static_cast<long>(micros / 1000000), static_cast<long>(micros % 1000000)};
        // A failed connect shows in the exception set, a finished one in the write set.
        if (select(0, nullptr, &writable, &failed, &wait) > 0 && FD_ISSET(s, &writable)) {
            int error = 0;
            int size = sizeof error;
            connected =
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 &&
                error == 0;
        }
    }
    closesocket(s);
    return connected;
}

void fail_fast_on_refusal(NativeSocket socket) {
    TCP_INITIAL_RTO_PARAMETERS parameters{};
    parameters.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
    parameters.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
    DWORD returned = 0;
    // Unknown before Windows 8, where the default stays; Wine refuses at once in any case.
    (void)WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INITIAL_RTO, &parameters, sizeof parameters,
                   nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace ombrel::platform
