#include "subscription/server_list.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "ombrel/common/ascii.h"
#include "ombrel/common/digest.h"
#include "ombrel/common/json_stream.h"
#include "ombrel/common/text.h"
#include "subscription/response.h"

namespace ombrel::subscription {
namespace {

using json::member;
using json::string_member;

bool has_string(const json::Value& value, const char* key, std::string_view text) {
    return string_member(value, key) == text;
}

// Flags are written as pairs of these symbols, one per letter of the country code.
constexpr char32_t kRegionalA = 0x1F1E6;
constexpr char32_t kRegionalZ = 0x1F1FF;

// The text without every occurrence of the marker, matched left to right without looking
// again at what a removal joins together.
std::u32string remove_all(std::u32string_view text, std::u32string_view marker) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, marker.size()) == marker) {
            i += marker.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

struct RemarkLabels {
    std::vector<std::string> codes;  // one per pair of regional indicators
    std::string name;
    bool lte = false;
};

RemarkLabels labels_from_remark(const std::string& remark) {
    RemarkLabels labels;
    labels.lte = ascii_upper(remark).find("[LTE]") != std::string::npos;

    // A remark from our strict JSON reader is always well-formed; anything else is mended.
    auto points = utf8_to_code_points(remark);
    if (!points) points = utf8_to_code_points(utf8_lossy(remark));

    std::u32string kept;
    char pending = 0;
    for (char32_t c : *points) {
        if (c < kRegionalA || c > kRegionalZ) {
            kept += c;
            continue;
        }
        char letter = static_cast<char>('A' + (c - kRegionalA));
        if (pending == 0) {
            pending = letter;
        } else {
            labels.codes.push_back({pending, letter});
            pending = 0;
        }
    }
    kept = remove_all(remove_all(kept, U"[LTE]"), U"[lte]");

    // Runs of white space become one space; none is left at either end.
    std::u32string name;
    bool gap = false;
    for (char32_t c : kept) {
        if (is_white_space(c)) {
            gap = !name.empty();
            continue;
        }
        if (gap) name += U' ';
        gap = false;
        name += c;
    }
    labels.name = code_points_to_utf8(name);
    return labels;
}

// The server's address and port as the outbound names them; "" and 0 when it does not.
std::pair<std::string, std::uint64_t> address_and_port(const json::Value& outbound) {
    const json::Value* target = member(outbound, "settings");
    if (target) {
        const json::Value* list = member(*target, "vnext");
        if (!list || !list->is_array()) list = member(*target, "servers");
        if (list && list->is_array()) target = list->empty() ? nullptr : &list->front();
    }
    if (!target) return {"", 0};
    std::string address(string_member(*target, "address").value_or(""));
    std::uint64_t port = 0;
    if (const json::Value* p = member(*target, "port")) {
        if (p->is_number_unsigned()) {
            port = p->get<std::uint64_t>();
        } else if (p->is_number_integer() && p->get<std::int64_t>() >= 0) {
            port = static_cast<std::uint64_t>(p->get<std::int64_t>());
        }
    }
    return {std::move(address), port};
}

json::Value* find_proxy_outbound(json::Value& config) {
    if (!config.is_object()) return nullptr;
    auto outbounds = config.find("outbounds");
    if (outbounds == config.end() || !outbounds->is_array()) return nullptr;
    for (json::Value& outbound : *outbounds) {
        if (has_string(outbound, "tag", "proxy")) return &outbound;
    }
    return nullptr;
}

}  // namespace

std::vector<json::Value> collect_direct_block_rules(const json::Value& rules) {
    std::vector<json::Value> kept;
    if (!rules.is_array()) return kept;
    for (const json::Value& rule : rules) {
        bool qualifies = (has_string(rule, "outboundTag", "direct") ||
                          has_string(rule, "outboundTag", "block")) &&
                         !rule.contains("inboundTag") && !rule.contains("balancerTag");
        if (qualifies) kept.push_back(rule);
    }
    return kept;
}

std::string protocol_label(const json::Value& outbound) {
    std::string protocol(string_member(outbound, "protocol").value_or(""));
    if (protocol == "hysteria" || protocol == "hysteria2") return "Hysteria2";
    if (protocol == "shadowsocks") return "Shadowsocks";
    if (protocol != "vless" && protocol != "vmess" && protocol != "trojan") return protocol;

    const json::Value* stream = member(outbound, "streamSettings");
    std::string_view network =
        (stream ? string_member(*stream, "network") : std::nullopt).value_or("tcp");
    if (network == "ws") return "WS";
    if (network == "grpc") return "gRPC";
    if (network == "xhttp" || network == "splithttp") return "XHTTP";
    if (network == "httpupgrade") return "HTTPUpgrade";
    if (stream && has_string(*stream, "security", "reality")) return "REALITY";
    return ascii_upper(protocol);
}

namespace {

// The server of a configuration whose proxy outbound was found, with its "remarks" (a string,
// else empty), "dns" and "routing" (null when absent); the first server's configuration also
// gives the list its dns and panel_rules.
void add_server(ServerList& list, std::string_view remarks, json::Value&& outbound,
                const json::Value* dns, const json::Value* routing) {
    if (list.servers.empty()) {
        // A null block would read back as none after a restart; treating it as none now
        // keeps the core's DNS the same either side of that restart.
        if (dns && !dns->is_null()) list.dns = *dns;
        if (routing) {
            if (const json::Value* rules = member(*routing, "rules")) {
                list.panel_rules = collect_direct_block_rules(*rules);
            }
        }
    }

    std::string remark(trim_white_space(remarks));
    RemarkLabels labels = labels_from_remark(remark);
    auto [address, port] = address_and_port(outbound);

    store::Server server;
    server.id = sha256_hex(remark + "|" + address + "|" + std::to_string(port)).substr(0, 12);
    server.remark = std::move(remark);
    server.name = std::move(labels.name);
    server.country = labels.codes.empty() ? "UN" : labels.codes[0];
    if (labels.lte && labels.codes.size() >= 2) server.exit_country = labels.codes[1];
    server.lte = labels.lte;
    server.protocol = protocol_label(outbound);
    server.outbound = json::CompactValue(outbound);
    list.servers.push_back(std::move(server));
}

// What one configuration of a body text gives: the parts a server is made of. Everything
// else of it is only checked.
struct ConfigParts {
    std::string remarks;
    std::optional<json::Value> proxy, dns, routing;
};

using json::TokenKind;

// The outbounds array, its "[" read: the first object tagged "proxy" is kept.
Result<void> read_outbounds(json::TextReader& reader, json::Token& t, ConfigParts& parts) {
    for (;;) {
        if (auto r = reader.next(t); !r) return r;
        if (t.kind == TokenKind::end_array) return {};
        if (parts.proxy || t.kind != TokenKind::begin_object) {
            if (auto r = reader.skip_strictly(t); !r) return r;
            continue;
        }
        auto outbound = json::read_value(reader, t);
        if (!outbound) return std::move(outbound).take_error();
        if (has_string(*outbound, "tag", "proxy")) parts.proxy = std::move(*outbound);
    }
}

// A configuration object, its "{" read. The dns and routing blocks are kept only while no
// server has been found: only the first server's configuration supplies them.
Result<void> read_config(json::TextReader& reader, json::Token& t, bool first_server,
                         ConfigParts& parts, json::KeySet& keys) {
    enum class Field { other, remarks, outbounds, dns, routing };
    keys.clear();
    for (;;) {
        if (auto r = reader.next(t); !r) return r;
        if (t.kind == TokenKind::end_object) return {};
        if (!keys.insert(t.s)) return reader.fail("duplicate key \"" + utf8_lossy(t.s) + "\"");
        const Field field = t.s == "remarks"                  ? Field::remarks
                            : t.s == "outbounds"              ? Field::outbounds
                            : first_server && t.s == "dns"     ? Field::dns
                            : first_server && t.s == "routing" ? Field::routing
                                                               : Field::other;
        if (auto r = reader.next(t); !r) return r;
        Result<void> read;
        if (field == Field::remarks && t.kind == TokenKind::string) {
            parts.remarks = std::move(t.s);
        } else if (field == Field::outbounds && t.kind == TokenKind::begin_array) {
            read = read_outbounds(reader, t, parts);
        } else if (field == Field::dns || field == Field::routing) {
            auto value = json::read_value(reader, t);
            if (!value) return std::move(value).take_error();
            (field == Field::dns ? parts.dns : parts.routing) = std::move(*value);
        } else {
            read = reader.skip_strictly(t);
        }
        if (!read) return read;
    }
}

}  // namespace

SubResult<ServerList> servers_from_configs(std::vector<json::Value> configs) {
    ServerList list;
    list.servers.reserve(configs.size());
    for (json::Value& config : configs) {
        json::Value* outbound = find_proxy_outbound(config);
        if (!outbound) continue;
        add_server(list, string_member(config, "remarks").value_or(""), std::move(*outbound),
                   member(config, "dns"), member(config, "routing"));
    }
    if (list.servers.empty()) return SubError::empty();
    return list;
}

SubResult<ServerList> servers_from_body(std::string_view body) {
    json::TextReader reader(body);
    json::Token t;
    ServerList list;
    ConfigParts parts;
    json::KeySet keys;
    // One element of the body, its first token read; only an object can give a server.
    auto read_one = [&]() -> Result<void> {
        if (t.kind != TokenKind::begin_object) return reader.skip_strictly(t);
        parts = ConfigParts{};
        if (auto r = read_config(reader, t, list.servers.empty(), parts, keys); !r) return r;
        if (parts.proxy) {
            add_server(list, parts.remarks, std::move(*parts.proxy),
                       parts.dns ? &*parts.dns : nullptr, parts.routing ? &*parts.routing : nullptr);
        }
        return {};
    };
    // The first token tells a list of configurations, one configuration or neither; the
    // text is read to its end before anything is answered, so that a fault anywhere in it
    // fails the whole body.
    Result<void> read = reader.next(t);
    const bool many = read && t.kind == TokenKind::begin_array;
    const bool one = read && t.kind == TokenKind::begin_object;
    if (many) {
        while ((read = reader.next(t)) && t.kind != TokenKind::end_array) {
            if (!(read = read_one())) break;
        }
    } else if (one) {
        read = read_one();
    }
    if (read) read = reader.finish();
    if (!read) return SubError::parse(short_text(read.error()));
    if (!many && !one) return SubError::parse("unexpected body");
    if (list.servers.empty()) return SubError::empty();
    return list;
}

}  // namespace ombrel::subscription
