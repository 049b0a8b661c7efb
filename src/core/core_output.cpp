/*
 * Scans each output line for a Go bind failure and keeps the first port found. It also counts
 * ended streams so the owner can wait until all output has ended. One mutex guards every field.
 */
#include "core/core_output.h"

#include <charconv>
#include <string_view>

namespace ombrel::core {

std::optional<std::uint16_t> unbound_port_in(std::string_view line) {
    constexpr std::string_view kListen = "listen tcp 127.0.0.1:";
    constexpr std::string_view kBind = ": bind: ";
    // Every occurrence is tried, so a malformed earlier match cannot hide a valid later one; port
    // 0 and numbers too large for 16 bits are rejected.
    for (auto at = line.find(kListen); at != std::string_view::npos;
         at = line.find(kListen, at + 1)) {
        const std::string_view rest = line.substr(at + kListen.size());
        std::uint16_t port = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
        if (error == std::errc() && port != 0 &&
            rest.substr(static_cast<std::size_t>(end - rest.data())).starts_with(kBind))
            return port;
    }
    return std::nullopt;
}

void CoreOutput::line(std::string_view text) {
    const auto port = unbound_port_in(text);
    if (!port) return;
    std::lock_guard lock(mutex_);
    // Only the first reported port is kept; later lines never replace it.
    if (!unbound_port_) unbound_port_ = port;
}

void CoreOutput::stream_ended() {
    {
        std::lock_guard lock(mutex_);
        --open_streams_;
    }
    ended_.notify_all();
}

bool CoreOutput::wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, limit, [&] { return open_streams_ <= 0; });
}

std::optional<std::uint16_t> CoreOutput::unbound_port() const {
    std::lock_guard lock(mutex_);
    return unbound_port_;
}

}  // namespace ombrel::core
