#include "ombrel/platform/tcp.h"

#include <utility>

#include "tcp_native.h"

namespace ombrel::platform {

Result<LoopbackListener> LoopbackListener::open(std::uint16_t port) {
    auto socket = detail::tcp_socket(Loopback::ipv4, false);
    if (!socket) return make_error(detail::tcp_error_text());
    if (!detail::tcp_bind_listen(*socket, port)) {
        std::string text = detail::tcp_error_text();
        detail::tcp_close(*socket);
        return make_error(std::move(text));
    }
    return LoopbackListener(*socket);
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : socket_(other.socket_), open_(std::exchange(other.open_, false)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
    if (this != &other) {
        close();
        socket_ = other.socket_;
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

LoopbackListener::~LoopbackListener() {
    close();
}

void LoopbackListener::close() {
    if (open_) detail::tcp_close(socket_);
    open_ = false;
}

Result<std::uint16_t> LoopbackListener::port() const {
    auto port = detail::tcp_local_port(socket_);
    if (!port) return make_error(detail::tcp_error_text());
    return *port;
}

bool loopback_connects(std::uint16_t port, std::chrono::milliseconds limit, Loopback which) {
    auto socket = detail::tcp_socket(which, true);
    if (!socket) return false;
    bool connected = false;
    switch (detail::tcp_connect_start(*socket, port, which)) {
        case detail::ConnectStart::done:
            connected = true;
            break;
        case detail::ConnectStart::pending:
            connected = detail::tcp_connect_finishes(*socket, limit);
            break;
        case detail::ConnectStart::failed:
            break;
    }
    // A connect to a free port in the ephemeral range can be given that very port as its own
    // source and connect to itself; such a socket is no listener at the port.
    if (connected && detail::tcp_local_port(*socket) == port) connected = false;
    detail::tcp_close(*socket);
    return connected;
}

std::optional<bool> listens_alone_at(std::uint32_t pid, std::uint16_t port) {
    const auto found = port_listeners(std::span(&pid, 1), std::span(&port, 1));
    if (!found || found->front() == PortListeners::none) return std::nullopt;
    return found->front() == PortListeners::alone;
}

std::optional<std::uint16_t> port_shared_with_another(std::uint32_t pid,
                                                      std::span<const std::uint16_t> ports) {
    const auto found = port_listeners(std::span(&pid, 1), ports);
    if (!found) return std::nullopt;
    for (std::size_t i = 0; i < ports.size(); ++i)
        if ((*found)[i] == PortListeners::beside || (*found)[i] == PortListeners::another)
            return ports[i];
    return std::nullopt;
}

}  // namespace ombrel::platform
