#include <net/if.h>

#include <string>

#include "ombrel/platform/netif.h"

namespace ombrel::platform {

std::optional<std::uint64_t> find_interface(std::string_view alias) {
    unsigned index = ::if_nametoindex(std::string(alias).c_str());
    if (index == 0) return std::nullopt;
    return index;
}

}  // namespace ombrel::platform
