#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ombrel/platform/os_error.h"
#include "ombrel/platform/tcp.h"

namespace ombrel::platform {
namespace {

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

socklen_t address_size(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

int as_fd(NativeSocket socket) {
    return static_cast<int>(socket);
}

}  // namespace

Result<LoopbackListener> LoopbackListener::open(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return make_error(last_os_error_text());
    // The core binds its ports with address reuse (the Go runtime's rule on Linux), so a port
    // whose old connections still wait out their TIME_WAIT is free for it. A test of a port
    // must agree, or it would call the port of the last connection taken for a minute after
    // that connection ended. A port where something listens is still refused.
    int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback_address(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        std::string text = last_os_error_text();
        ::close(fd);
        return make_error(std::move(text));
    }
    return LoopbackListener(static_cast<NativeSocket>(fd));
}

void LoopbackListener::close() {
    if (open_) ::close(as_fd(socket_));
    open_ = false;
}

Result<std::uint16_t> LoopbackListener::port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(as_fd(socket_), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return make_error(last_os_error_text());
    return static_cast<std::uint16_t>(ntohs(address.sin_port));
}

bool loopback_connects(std::uint16_t port, std::chrono::milliseconds limit, Loopback which) {
    sockaddr_storage address = loopback_address(port, which);
    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool connected = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), address_size(address)) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            int n = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (n < 0 && errno == EINTR) continue;
            if (n == 1) {
                int error = 0;
                socklen_t size = sizeof error;
                connected =
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
            }
            break;
        }
    }
    ::close(fd);
    return connected;
}

// Linux reports a refused connect at the first refusal already.
void fail_fast_on_refusal(NativeSocket) {}

}  // namespace ombrel::platform
