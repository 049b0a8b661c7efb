#pragma once
// The configuration document that sing-box runs with: a TUN inbound "Ombrel" that takes
// over the machine's routing, the client's local SOCKS port as the way out, DNS over HTTPS
// through it, and direct routes for private addresses, the direct domains' DNS and the
// direct programs.

#include <cstdint>
#include <string>
#include <vector>

#include "ombrel/common/json.h"

namespace ombrel::service {

// The document for one tunnel; lists are used as given (they are validated before).
json::Value build_singbox_config(std::uint16_t socks_port,
                                 const std::vector<std::string>& direct_domains,
                                 const std::vector<std::string>& direct_apps);

// "(?i)^{path}$" with every regular-expression metacharacter of the path escaped.
std::string process_path_pattern(const std::string& path);

}  // namespace ombrel::service
