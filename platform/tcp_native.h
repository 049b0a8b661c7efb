#pragma once
// The native steps of the loopback TCP helpers, one set per system (tcp_posix.cpp,
// tcp_win.cpp); tcp.cpp composes them, so the listener and the connect check are written
// once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ombrel/platform/tcp.h"

namespace ombrel::platform::detail {

// A new TCP socket for 127.0.0.1 or ::1 that children do not inherit, blocking or not;
// nullopt on failure (see tcp_error_text).
std::optional<NativeSocket> tcp_socket(Loopback family, bool non_blocking);
void tcp_close(NativeSocket socket);
// The text of the calling thread's last socket error.
std::string tcp_error_text();

// Binds to 127.0.0.1 at the port (0: any free one) and listens.
bool tcp_bind_listen(NativeSocket socket, std::uint16_t port);
// The local port the socket is bound to.
std::optional<std::uint16_t> tcp_local_port(NativeSocket socket);

// A connect to the loopback address at the port on a non-blocking socket: made at once,
// under way, or failed.
enum class ConnectStart { done, pending, failed };
ConnectStart tcp_connect_start(NativeSocket socket, std::uint16_t port, Loopback address);
// Whether a pending connect ends within the limit with the connection made.
bool tcp_connect_finishes(NativeSocket socket, std::chrono::milliseconds limit);

// Who listens at a port, from whether the process and whether another were found there.
inline PortListeners listeners_of(bool ours, bool others) {
    if (ours) return others ? PortListeners::beside : PortListeners::alone;
    return others ? PortListeners::another : PortListeners::none;
}

}  // namespace ombrel::platform::detail
