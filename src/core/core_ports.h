#pragma once

#include <cstdint>

namespace ombrel::core {

// The three local ports of one core run on 127.0.0.1. The connect sequence settles them,
// the configuration names them, and they stay with the running core.
struct CorePorts {
    std::uint16_t socks_port = 0;    // the SOCKS inbound
    std::uint16_t http_port = 0;     // the HTTP inbound: the system proxy points here
    std::uint16_t metrics_port = 0;  // the metrics listener that the traffic monitor reads
};

}  // namespace ombrel::core
