#pragma once
// The configuration document the Xray core reads on its standard input for one connection:
// two local inbounds (SOCKS and HTTP), the server's outbound tagged "proxy" with "direct"
// and "block" beside it, and the routing rules in their fixed order. Built from the chosen
// server, the stored subscription and the user's settings; the same document serves the
// proxy and the TUN mode.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_ports.h"
#include "ombrel/common/json.h"
#include "store/records.h"

namespace ombrel::core {

// The whole document, every object with its keys in ascending order. The outbound is the
// server's own (its "tag" becomes "proxy"), the panel rules and the dns block come from the
// subscription (no dns block gives a plain UseIP resolver on 1.1.1.1 and 1.0.0.1), and the
// user's route lists become rules through user_route_rules: direct first, then proxy, both
// ahead of the panel rules. No side effects, no failure.
json::Value build_xray_config(const json::Value& outbound,
                              const std::vector<json::Value>& panel_rules,
                              const std::optional<json::Value>& dns, const CorePorts& ports,
                              const std::vector<std::string>& route_proxy,
                              const std::vector<std::string>& route_direct);

// At most two routing rules that send the user's entries to the outbound `tag`: a "domain"
// rule for the names, then an "ip" rule for the addresses and networks, each only when it
// has entries, both keeping the order of the list. Only the first 500 entries are looked at;
// entries that are neither a valid name nor an address are dropped without a trace.
std::vector<json::Value> user_route_rules(const std::vector<std::string>& entries,
                                          std::string_view tag);

// Appends to `out` every "address" text found at any depth of `value` (objects walked in key
// order) that is not an IP address and holds a ".", with its ASCII letters lower-cased.
void collect_server_domains(const json::Value& value, std::vector<std::string>& out);

// The host names of all servers of the subscription, sorted and without duplicates; in TUN
// mode these resolve outside the tunnel so the core can reach its servers.
std::vector<std::string> server_domains(const std::optional<store::Subscription>& subscription);

}  // namespace ombrel::core
