#include "singbox_config.h"

#include <string_view>

namespace ombrel::service {
namespace {

json::Value private_address_rule() {
    return {{"ip_is_private", true}, {"outbound", "direct"}};
}

}  // namespace

std::string process_path_pattern(const std::string& path) {
    constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
    std::string out = "(?i)^";
    for (char c : path) {
        if (kSpecial.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    out += '$';
    return out;
}

json::Value build_singbox_config(std::uint16_t socks_port,
                                 const std::vector<std::string>& direct_domains,
                                 const std::vector<std::string>& direct_apps) {
    json::Value dns_rules = json::Value::array();
    if (!direct_domains.empty())
        dns_rules.push_back({{"domain", direct_domains}, {"server", "direct"}});

    json::Value app_rule = private_address_rule();
    if (!direct_apps.empty()) {
        json::Value patterns = json::Value::array();
        for (const auto& app : direct_apps) patterns.push_back(process_path_pattern(app));
        app_rule = {{"outbound", "direct"}, {"process_path_regex", patterns}};
    }

    json::Value dns = {
        {"final", "remote"},
        {"rules", dns_rules},
        {"servers",
         json::Value::array({
             {{"detour", "proxy"}, {"server", "1.1.1.1"}, {"tag", "remote"}, {"type", "https"}},
             {{"server", "77.88.8.8"}, {"tag", "direct"}, {"type", "udp"}},
         })},
        {"strategy", "ipv4_only"},
    };
    json::Value tun = {
        {"address", json::Value::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
        {"auto_route", true},
        {"interface_name", "Ombrel"},
        {"mtu", 1500},
        {"strict_route", true},
        {"tag", "tun-in"},
        {"type", "tun"},
    };
    json::Value outbounds = json::Value::array({
        {{"server", "127.0.0.1"},
         {"server_port", socks_port},
         {"tag", "proxy"},
         {"type", "socks"},
         {"version", "5"}},
        {{"tag", "direct"}, {"type", "direct"}},
    });
    json::Value route = {
        {"auto_detect_interface", true},
        {"default_domain_resolver", "direct"},
        {"final", "proxy"},
        {"rules", json::Value::array({
                      {{"action", "sniff"}},
                      {{"action", "hijack-dns"}, {"protocol", "dns"}},
                      app_rule,
                      private_address_rule(),
                  })},
    };
    return {
        {"dns", dns},
        {"inbounds", json::Value::array({tun})},
        {"log", {{"level", "warn"}}},
        {"outbounds", outbounds},
        {"route", route},
    };
}

}  // namespace ombrel::service
