#pragma once
// A bounded TCP connection test: does anything accept connections at an address?

#include <chrono>
#include <cstdint>
#include <string_view>

namespace ombrel {

// True when a TCP connection to the IP address literal (IPv4 or IPv6) and port is
// established within the limit; false on refusal, time-out, a bad address or any socket
// error. The socket is closed at once and nothing is sent.
bool tcp_connects_within(std::string_view ip, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace ombrel
