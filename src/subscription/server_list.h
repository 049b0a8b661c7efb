#pragma once
// A subscription body's configurations turned into the client's servers, with the provider's
// direct and block routing rules and its DNS block. Pure: no I/O, no shared state, no lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/common/json.h"
#include "store/records.h"
#include "subscription/sub_error.h"

namespace ombrel::subscription {

struct ServerList {
    std::vector<store::Server> servers;  // in configuration order, duplicates kept
    std::vector<json::Value> panel_rules;
    std::optional<json::Value> dns;  // never a JSON null: a null block counts as none
};

// One server per configuration that has an outbound tagged "proxy" (the first such outbound
// is moved into the server whole). The first such configuration alone supplies panel_rules
// and dns. No server at all gives the error Empty.
SubResult<ServerList> servers_from_configs(std::vector<json::Value> configs);

// The same as servers_from_configs(configs_from_body(body)), errors included, in one pass
// over the text: only what the servers keep is built (each configuration's proxy outbound and
// remarks, the first one's dns and routing), the rest of the text is only checked. A large
// body thus costs little more memory than its servers.
SubResult<ServerList> servers_from_body(std::string_view body);

// Copies, in order, of the rules whose "outboundTag" is exactly "direct" or "block" and that
// have neither an "inboundTag" nor a "balancerTag" key (a null value counts as present).
// Anything that is not an array yields nothing; an element that is not an object never
// qualifies.
std::vector<json::Value> collect_direct_block_rules(const json::Value& rules);

// The label shown for an outbound's protocol: "WS", "gRPC", "XHTTP", "HTTPUpgrade" or
// "REALITY" for vless, vmess and trojan by their transport (else the protocol in upper case),
// "Hysteria2", "Shadowsocks", or any other protocol text unchanged.
std::string protocol_label(const json::Value& outbound);

}  // namespace ombrel::subscription
