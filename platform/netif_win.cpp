#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include "ombrel/platform/netif.h"
#include "win_text.h"

namespace ombrel::platform {

std::optional<std::uint64_t> find_interface(std::string_view alias) {
    NET_LUID luid{};
    if (ConvertInterfaceAliasToLuid(to_wide(alias).c_str(), &luid) != NO_ERROR) return std::nullopt;
    return luid.Value;
}

}  // namespace ombrel::platform
