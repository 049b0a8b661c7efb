#pragma once
// Network interfaces by name.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrel::platform {

// The interface whose alias is the given name: its 64-bit LUID (Windows,
// ConvertInterfaceAliasToLuid), or, in the Linux stand-in, its index (if_nametoindex).
// nullopt when no such interface exists or the lookup fails.
std::optional<std::uint64_t> find_interface(std::string_view alias);

}  // namespace ombrel::platform
