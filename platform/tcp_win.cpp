#include <winsock2.h>
#include <ws2tcpip.h>
// mstcpip.h and iphlpapi.h need the two above first.
#include <iphlpapi.h>
#include <mstcpip.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "loopback_address.h"
#include "ombrel/platform/os_error.h"
#include "tcp_native.h"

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

SOCKET as_socket(NativeSocket socket) {
    return static_cast<SOCKET>(socket);
}

}  // namespace

namespace detail {

std::optional<NativeSocket> tcp_socket(Loopback family, bool non_blocking) {
    start_winsock();
    SOCKET s = WSASocketW(family == Loopback::ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP,
                          nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::nullopt;
    if (non_blocking) {
        fail_fast_on_refusal(static_cast<NativeSocket>(s));
        u_long on = 1;
        ioctlsocket(s, FIONBIO, &on);
    }
    return static_cast<NativeSocket>(s);
}

void tcp_close(NativeSocket socket) {
    closesocket(as_socket(socket));
}

std::string tcp_error_text() {
    return os_error_text(WSAGetLastError());
}

bool tcp_bind_listen(NativeSocket socket, std::uint16_t port) {
    sockaddr_storage address = loopback_address(port, Loopback::ipv4);
    SOCKET s = as_socket(socket);
    return ::bind(s, reinterpret_cast<const sockaddr*>(&address), address_size(address)) == 0 &&
           ::listen(s, SOMAXCONN) == 0;
}

std::optional<std::uint16_t> tcp_local_port(NativeSocket socket) {
    sockaddr_in address{};
    int size = sizeof address;
    if (::getsockname(as_socket(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return std::nullopt;
    return address_port(address);
}

ConnectStart tcp_connect_start(NativeSocket socket, std::uint16_t port, Loopback which) {
    sockaddr_storage address = loopback_address(port, which);
    if (::connect(as_socket(socket), reinterpret_cast<const sockaddr*>(&address),
                  address_size(address)) == 0)
        return ConnectStart::done;
    return WSAGetLastError() == WSAEWOULDBLOCK ? ConnectStart::pending : ConnectStart::failed;
}

bool tcp_connect_finishes(NativeSocket socket, std::chrono::milliseconds limit) {
    SOCKET s = as_socket(socket);
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    if (micros < 0) micros = 0;
    timeval wait{static_cast<long>(micros / 1000000), static_cast<long>(micros % 1000000)};
    // A failed connect shows in the exception set, a finished one in the write set.
    if (select(0, nullptr, &writable, &failed, &wait) <= 0 || !FD_ISSET(s, &writable)) return false;
    int error = 0;
    int size = sizeof error;
    return getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 &&
           error == 0;
}

}  // namespace detail

void fail_fast_on_refusal(NativeSocket socket) {
    TCP_INITIAL_RTO_PARAMETERS parameters{};
    parameters.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
    parameters.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
    DWORD returned = 0;
    // Unknown before Windows 8, where the default stays; Wine refuses at once in any case.
    (void)WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INITIAL_RTO, &parameters, sizeof parameters,
                   nullptr, 0, &returned, nullptr, nullptr);
}

namespace {

// The IPv4 listeners with their owners; an IPv6 listener would not hold 127.0.0.1. Nothing
// when the system would not give the table.
std::optional<std::vector<unsigned char>> listener_table() {
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    for (int tries = 0; tries < 3 && status == ERROR_INSUFFICIENT_BUFFER; ++tries) {
        buffer.resize(size ? size : sizeof(MIB_TCPTABLE_OWNER_PID));
        size = static_cast<DWORD>(buffer.size());
        status = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET,
                                     TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (status != NO_ERROR) return std::nullopt;
    return buffer;
}

}  // namespace

std::optional<std::vector<PortListeners>> port_listeners(std::span<const std::uint32_t> pids,
                                                         std::span<const std::uint16_t> ports) {
    const auto buffer = listener_table();
    if (!buffer) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
    std::vector<PortListeners> out;
    for (const std::uint16_t port : ports) {
        bool ours = false, others = false;
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
            // Process 0 owns no socket: a table that gives it does not know the owner (Wine's).
            if (row.dwOwningPid == 0) continue;
            const bool theirs =
                std::find(pids.begin(), pids.end(), row.dwOwningPid) != pids.end();
            (theirs ? ours : others) = true;
        }
        out.push_back(detail::listeners_of(ours, others));
    }
    return out;
}

}  // namespace ombrel::platform
