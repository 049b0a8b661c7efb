#include "core/local_ports.h"

namespace ombrel::core {

bool port_is_free(std::uint16_t port) {
    if (port == 0) return false;
    return platform::LoopbackListener::open(port).ok();
}

std::vector<platform::LoopbackListener> free_port_iter(std::size_t n) {
    std::vector<platform::LoopbackListener> listeners;
    listeners.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto listener = platform::LoopbackListener::open(0);
        if (listener) listeners.push_back(std::move(listener).value());
    }
    return listeners;
}

std::vector<std::uint16_t> pick_free_ports(std::size_t n) {
    std::vector<std::uint16_t> ports;
    for (const auto& listener : free_port_iter(n))
        if (auto port = listener.port()) ports.push_back(*port);
    return ports;  // the listeners close here, after every port was read
}

std::uint16_t pick_free_port() {
    auto ports = pick_free_ports(1);
    return ports.empty() ? 0 : ports.front();
}

}  // namespace ombrel::core
