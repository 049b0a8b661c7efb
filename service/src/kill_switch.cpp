#include "kill_switch.h"

#include "ombrel/platform/netif.h"

namespace ombrel::service {

std::optional<std::uint64_t> find_tunnel_luid() {
    return platform::find_interface(kTunnelAdapter);
}

Result<WfpEngine> arm_kill_switch() {
    if (!find_tunnel_luid()) return make_error("tunnel adapter not found");
    // The filtering engine is not built yet: refuse rather than claim a block that is not
    // in force.
    return make_error("kill switch unavailable");
}

}  // namespace ombrel::service
