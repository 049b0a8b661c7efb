#include "core/xray_config.h"

#include <algorithm>
#include <cstddef>

#include "ombrel/common/ascii.h"
#include "ombrel/common/text.h"
#include "url/ip_text.h"
#include "url/url.h"

namespace ombrel::core {
namespace {

constexpr std::size_t kMaxRouteEntries = 500;

// Services that refuse foreign addresses; listed by name in case the geo data misses them.
constexpr const char* kDirectSites[] = {"domain:gosuslugi.ru", "domain:vk.com"};

// The domain name that a special URL's host parser (percent-decoding, IDNA to ASCII,
// forbidden code points, numeric hosts read as IPv4) makes of `entry`; none when it refuses
// the entry or reads it as an address.
std::optional<std::string> url_host_domain(std::string_view entry) {
    auto host = url::parse_host(entry);
    if (!host.ok() || host->kind != url::HostKind::Domain) return std::nullopt;
    return std::move(host->text);
}

// A name the core matches as "domain:": at most 253 bytes, at least two labels, each label
// 1 to 63 of a-z, 0-9 and "-", not beginning or ending with "-".
bool is_route_domain(std::string_view name) {
    if (name.size() > 253 || name.find('.') == name.npos) return false;
    for (;;) {
        std::size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
        if (dot == name.npos) return true;
        name.remove_prefix(dot + 1);
    }
}

// The value of a prefix length written as one or more digits after an optional "+", when
// it is at most `limit`.
std::optional<std::string_view> prefix_digits(std::string_view prefix, unsigned limit) {
    if (!prefix.empty() && prefix.front() == '+') prefix.remove_prefix(1);
    if (prefix.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : prefix) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > limit) return std::nullopt;  // also keeps the sum from overflowing
    }
    return prefix;
}

std::string ipv4_text(const url::Ipv4Bytes& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

// The entry as the core's "ip" list must read it, or none when it is no address or network.
// The core refuses a "+" before a prefix and reads an IPv4-mapped IPv6 address as the IPv4
// address it maps (so a prefix over 32 would stop it from starting): the prefix is written
// without its "+", and a mapped address as plain IPv4 with IPv4's limit.
std::optional<std::string> route_address(const std::string& entry) {
    std::size_t slash = entry.find('/');
    std::string_view address = std::string_view(entry).substr(0, slash);
    std::string written;
    unsigned limit;
    if (url::parse_ipv4_text(address)) {
        written = address;
        limit = 32;
    } else if (auto v6 = url::parse_ipv6_text(address)) {
        auto v4 = url::mapped_ipv4(*v6);
        written = v4 ? ipv4_text(*v4) : std::string(address);
        limit = v4 ? 32 : 128;
    } else {
        return std::nullopt;
    }
    if (slash == entry.npos) return written;
    auto digits = prefix_digits(std::string_view(entry).substr(slash + 1), limit);
    if (!digits) return std::nullopt;
    return written + "/" + std::string(*digits);
}

json::Value field_rule(const char* match_key, json::Value match, std::string_view tag) {
    return json::Value{{"type", "field"}, {match_key, std::move(match)}, {"outboundTag", tag}};
}

json::Value sniffing() {
    return {{"destOverride", json::Value::array({"http", "tls", "quic"})},
            {"enabled", true},
            {"routeOnly", true}};
}

json::Value inbound(std::string_view protocol, std::uint16_t port, json::Value settings) {
    return {{"listen", "127.0.0.1"},           {"port", port},           {"protocol", protocol},
            {"settings", std::move(settings)}, {"sniffing", sniffing()}, {"tag", protocol}};
}

}  // namespace

std::vector<json::Value> user_route_rules(const std::vector<std::string>& entries,
                                          std::string_view tag) {
    json::Value domains = json::Value::array(), addresses = json::Value::array();
    std::size_t count = std::min(entries.size(), kMaxRouteEntries);
    for (std::size_t i = 0; i < count; ++i) {
        std::string entry = ascii_lower(trim_white_space(entries[i]));
        if (auto address = route_address(entry)) {
            addresses.push_back(std::move(*address));
            continue;
        }
        auto name = url_host_domain(entry);
        if (name && is_route_domain(*name)) domains.push_back("domain:" + *name);
    }
    std::vector<json::Value> rules;
    if (!domains.empty()) rules.push_back(field_rule("domain", std::move(domains), tag));
    if (!addresses.empty()) rules.push_back(field_rule("ip", std::move(addresses), tag));
    return rules;
}

json::Value build_xray_config(const json::Value& outbound,
                              const std::vector<json::Value>& panel_rules,
                              const std::optional<json::Value>& dns, const CorePorts& ports,
                              const std::vector<std::string>& route_proxy,
                              const std::vector<std::string>& route_direct) {
    // A stored outbound is always an object; anything else would make the member access
    // throw, so it is replaced by an empty one that the core then refuses.
    json::Value proxy = outbound.is_object() ? outbound : json::Value::object();
    proxy["tag"] = "proxy";

    json::Value rules = json::Value::array();
    rules.push_back(field_rule("ip", json::Value::array({"geoip:private"}), "direct"));
    for (auto& rule : user_route_rules(route_direct, "direct")) rules.push_back(std::move(rule));
    for (auto& rule : user_route_rules(route_proxy, "proxy")) rules.push_back(std::move(rule));
    for (const auto& rule : panel_rules) rules.push_back(rule);
    json::Value ru_sites = json::Value::array({"geosite:category-ru"});
    for (const char* site : kDirectSites) ru_sites.push_back(site);
    rules.push_back(field_rule("domain", std::move(ru_sites), "direct"));
    rules.push_back(field_rule("ip", json::Value::array({"geoip:ru"}), "direct"));
    rules.push_back(field_rule("network", "tcp,udp", "proxy"));

    json::Value config = json::Value::object();
    config["dns"] = dns ? *dns
                        : json::Value{{"queryStrategy", "UseIP"},
                                      {"servers", json::Value::array({"1.1.1.1", "1.0.0.1"})}};
    config["inbounds"] =
        json::Value::array({inbound("socks", ports.socks_port, {{"auth", "noauth"}, {"udp", true}}),
                            inbound("http", ports.http_port, json::Value::object())});
    config["log"] = {{"access", "none"}, {"loglevel", "warning"}};
    config["metrics"] = {{"listen", "127.0.0.1:" + std::to_string(ports.metrics_port)}};
    config["outbounds"] = json::Value::array({std::move(proxy),
                                              {{"protocol", "freedom"}, {"tag", "direct"}},
                                              {{"protocol", "blackhole"}, {"tag", "block"}}});
    config["policy"] = {
        {"system", {{"statsOutboundDownlink", true}, {"statsOutboundUplink", true}}}};
    config["routing"] = {{"domainStrategy", "IPIfNonMatch"}, {"rules", std::move(rules)}};
    config["stats"] = json::Value::object();
    return config;
}

void collect_server_domains(const json::Value& value, std::vector<std::string>& out) {
    if (value.is_array()) {
        for (const auto& element : value) collect_server_domains(element, out);
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (key == "address" && member.is_string()) {
                const auto& text = member.get_ref<const std::string&>();
                if (!url::is_address_text(text) && text.find('.') != text.npos)
                    out.push_back(ascii_lower(text));
                continue;
            }
            collect_server_domains(member, out);
        }
    }
}

std::vector<std::string> server_domains(const std::optional<store::Subscription>& subscription) {
    std::vector<std::string> domains;
    if (!subscription) return domains;
    for (const auto& server : subscription->servers)
        collect_server_domains(server.outbound.value(), domains);
    std::sort(domains.begin(), domains.end());
    domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
    return domains;
}

}  // namespace ombrel::core
