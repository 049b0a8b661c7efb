#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>

#include "loopback_address.h"
#include "ombrel/platform/os_error.h"
#include "tcp_native.h"

namespace ombrel::platform {
namespace detail {

std::optional<NativeSocket> tcp_socket(Loopback family, bool non_blocking) {
    int fd = ::socket(family == Loopback::ipv6 ? AF_INET6 : AF_INET,
                      SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return std::nullopt;
    return static_cast<NativeSocket>(fd);
}

void tcp_close(NativeSocket socket) {
    ::close(static_cast<int>(socket));
}

std::string tcp_error_text() {
    return last_os_error_text();
}

bool tcp_bind_listen(NativeSocket socket, std::uint16_t port) {
    sockaddr_storage address = loopback_address(port, Loopback::ipv4);
    int fd = static_cast<int>(socket);
    // The core binds its ports with address reuse (the Go runtime's rule on Linux), so a port
    // whose old connections still wait out their TIME_WAIT is free for it. A test of a port
    // must agree, or it would call the port of the last connection taken for a minute after
    // that connection ended. A port where something listens is still refused.
    int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), address_size(address)) == 0 &&
           ::listen(fd, SOMAXCONN) == 0;
}

std::optional<std::uint16_t> tcp_local_port(NativeSocket socket) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return std::nullopt;
    return address_port(address);
}

ConnectStart tcp_connect_start(NativeSocket socket, std::uint16_t port, Loopback which) {
    sockaddr_storage address = loopback_address(port, which);
    if (::connect(static_cast<int>(socket), reinterpret_cast<const sockaddr*>(&address),
                  address_size(address)) == 0)
        return ConnectStart::done;
    return errno == EINPROGRESS ? ConnectStart::pending : ConnectStart::failed;
}

bool tcp_connect_finishes(NativeSocket socket, std::chrono::milliseconds limit) {
    int fd = static_cast<int>(socket);
    pollfd entry{fd, POLLOUT, 0};
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        int n = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return false;
        int error = 0;
        socklen_t size = sizeof error;
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
}

}  // namespace detail

namespace {

// The inodes of the listening TCP sockets at each of the ports, from the kernel's tables:
// lines of "sl local_address rem_address st ... inode" with the address as hex "ADDR:PORT"
// and the state 0A for LISTEN. A port where nothing listens has no entry.
std::map<std::uint16_t, std::set<std::string>> listening_inodes(
    std::span<const std::uint16_t> ports) {
    const std::set<std::uint16_t> wanted(ports.begin(), ports.end());
    std::map<std::uint16_t, std::set<std::string>> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, skip, inode;
            fields >> slot >> local >> remote >> state;
            for (int i = 0; i < 5; ++i)
                fields >> skip;  // queues, timers, retransmits, uid, timeout
            fields >> inode;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos || inode.empty()) continue;
            const auto port =
                static_cast<std::uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
            if (wanted.contains(port)) inodes[port].insert(inode);
        }
    }
    return inodes;
}

// The inodes of the sockets the process holds ("socket:[INODE]" links of its descriptors);
// nothing when its descriptors cannot be read (it has ended, or belongs to another user).
std::optional<std::set<std::string>> socket_inodes(std::uint32_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
    if (error) return std::nullopt;
    std::set<std::string> held;
    for (const auto& fd : fds) {
        auto target = std::filesystem::read_symlink(fd.path(), error);
        if (error) continue;  // closed meanwhile
        const std::string text = target.string();
        if (text.rfind("socket:[", 0) == 0 && text.back() == ']')
            held.insert(text.substr(8, text.size() - 9));
    }
    return held;
}

}  // namespace

std::optional<std::vector<PortListeners>> port_listeners(std::span<const std::uint32_t> pids,
                                                         std::span<const std::uint16_t> ports) {
    const auto listening = listening_inodes(ports);
    if (pids.empty()) return std::nullopt;
    auto held = socket_inodes(pids.front());
    if (!held) return std::nullopt;
    for (const std::uint32_t pid : pids.subspan(1))
        if (auto theirs = socket_inodes(pid)) held->merge(*theirs);
    std::vector<PortListeners> out;
    for (const std::uint16_t port : ports) {
        const auto at = listening.find(port);
        bool ours = false, others = false;
        if (at != listening.end())
            for (const auto& inode : at->second) (held->contains(inode) ? ours : others) = true;
        out.push_back(detail::listeners_of(ours, others));
    }
    return out;
}

// Linux reports a refused connect at the first refusal already.
void fail_fast_on_refusal(NativeSocket) {}

}  // namespace ombrel::platform
