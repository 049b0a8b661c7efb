#pragma once
// Free TCP ports of 127.0.0.1 for the core's local inbounds and metrics listener.
//
// A port reported free may be taken by another program before the core binds it; the
// connect sequence and the latency pass notice that when the core does not come up, and
// start it again on ports picked anew (engine/core_wait.h).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ombrel/platform/tcp.h"

namespace ombrel::core {

// True when a TCP listener can be bound on 127.0.0.1 at the port (no address-reuse option).
// The test listener is closed at once, so a free port stays free. Port 0 is never free.
bool port_is_free(std::uint16_t port);

// Makes n listeners on 127.0.0.1 at ports the system picks, all open at the same time so
// that no port is handed out twice. A listener that cannot be bound is left out and not
// tried again.
std::vector<platform::LoopbackListener> free_port_iter(std::size_t n);

// At most n distinct free ports of 127.0.0.1, in the order they were bound: n when nothing
// failed, fewer otherwise.
std::vector<std::uint16_t> pick_free_ports(std::size_t n);

// One free port of 127.0.0.1, or 0 when none is to be had.
std::uint16_t pick_free_port();

}  // namespace ombrel::core
