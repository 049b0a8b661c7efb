#pragma once
// The kill switch's filters: they let the machine open outgoing connections only through the
// tunnel adapter, on loopback, from the programs of the program list (sing-box itself), to
// the local network, multicast and broadcast addresses, and for DHCP. Every other outgoing
// connection, IPv4 or IPv6, is blocked.

#include <cstdint>
#include <string>
#include <vector>

#include "ombrel/platform/wfp.h"

namespace ombrel::service {

// The kill switch's filter set for the tunnel adapter's LUID and the programs whose own
// connections are always allowed (full paths), on the IPv4 and then the IPv6 connect layer,
// in the order in which the filters are added.
platform::wfp::FilterSet kill_switch_filters(std::uint64_t tunnel_luid,
                                             const std::vector<std::string>& programs);

}  // namespace ombrel::service
