#pragma once
// The client's plain records and their JSON forms.
//
// Writing: fields in declared order under their names, absent optional fields as null.
// Reading: a record is a JSON object keyed by field names (unknown keys skipped, a field
// given twice is an error) or a JSON array of its fields in declared order (null standing for
// an absent optional field). Settings fill every missing field with its default; the other
// records need their fields that are neither optional nor defaulted. Errors use serde's
// texts: "missing field `enable`", "duplicate field `lang`", "invalid length 3, expected
// struct ProxyBackup with 5 elements", "invalid type: string \"true\", expected a boolean",
// "invalid value: integer `70000`, expected u16". Errors about a text end with
// " at line L column C"; errors about a value do not. A text nested deeper than 127 levels
// (the record counting as the first) is an error.
//
// Every record is a plain value: copies share nothing. JSON values held in records keep
// their object keys in ascending order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/common/json.h"
#include "ombrel/common/result.h"

namespace ombrel::store {

// The saved proxy options of one dial-up or VPN connection.
struct ConnProxy {
    std::string name;
    std::uint32_t flags = 0;
    std::optional<std::string> server;
    std::optional<std::string> bypass;
    std::optional<std::string> auto_config_url;
    bool operator==(const ConnProxy&) const = default;
};

// The Windows proxy settings saved before the client took over the system proxy.
struct ProxyBackup {
    std::uint32_t enable = 0;  // ProxyEnable (1 = on)
    std::optional<std::string> server;
    std::optional<std::string> bypass;
    std::optional<std::string> auto_config_url;
    std::vector<ConnProxy> connections;  // may be missing when read: empty
    bool operator==(const ProxyBackup&) const = default;
};

// The user's settings, the content of settings.json; defaults are those of default_settings.
struct Settings {
    std::string lang;
    std::string mode = "proxy";  // "proxy" or "tun"
    bool kill_switch = false;
    bool auto_connect = false;
    bool autostart = false;
    bool close_to_tray = true;
    bool auto_failover = true;
    bool notifications = true;
    bool discord_rpc = true;
    std::vector<std::string> route_proxy;
    std::vector<std::string> route_direct;
    std::int64_t expiry_notice_day = 0;
    std::vector<std::string> favorites;
    std::optional<std::string> last_server;
    std::uint16_t socks_port = 17808;
    std::uint16_t http_port = 17809;
    std::optional<ProxyBackup> proxy_backup;
    bool operator==(const Settings&) const = default;
};

// One server of a subscription.
struct Server {
    std::string id;  // 12 lower-case hexadecimal digits
    std::string remark;
    std::string name;
    std::string country;  // two letters; "UN" when unknown
    std::optional<std::string> exit_country;
    bool lte = false;
    std::string protocol;
    json::CompactValue outbound;  // the complete Xray outbound object
    bool operator==(const Server&) const = default;
};

// The account information of a subscription.
struct SubInfo {
    std::string title;
    std::uint64_t upload = 0;
    std::uint64_t download = 0;
    std::uint64_t total = 0;             // 0 = unlimited
    std::optional<std::int64_t> expire;  // Unix seconds
    std::optional<std::string> announce;
    std::optional<std::string> support_url;
    std::optional<std::string> web_page_url;
    std::uint32_t update_interval_h = 0;
    std::int64_t updated_at = 0;  // Unix seconds
    bool operator==(const SubInfo&) const = default;
};

// A stored subscription.
struct Subscription {
    std::string url;  // a secret: never log it
    SubInfo info;
    std::vector<Server> servers;
    std::vector<json::Value> panel_rules;
    std::optional<json::Value> dns;  // a JSON null reads as absent
    bool operator==(const Subscription&) const = default;
};

// The result of one address lookup.
struct ExitInfo {
    std::string ip;
    std::string country_code;
    std::string city;
    double lat = 0;
    double lon = 0;
    bool operator==(const ExitInfo&) const = default;
};

// The identity of this computer; it has no JSON form.
struct DeviceInfo {
    std::string hwid;  // 32 lower-case hexadecimal digits
    std::string os_version;
    std::string device_name;
    bool operator==(const DeviceInfo&) const = default;
};

Settings default_settings();

// The pretty text of settings.json (two-space indent, LF line ends, no final line feed).
std::string settings_to_pretty_json(const Settings& settings);
Result<Settings> settings_from_json(std::string_view text);
// An object with the 17 keys (proxy_backup as an object, its connections as objects).
json::Value settings_to_value(const Settings& settings);
Result<Settings> settings_from_value(const json::Value& value);

// The compact text of a subscription, as stored.
std::string subscription_to_json(const Subscription& subscription);
Result<Subscription> subscription_from_json(std::string_view text);

// The object with ip, country_code, city, lat and lon (a coordinate that is not finite as
// null), or null when absent.
json::Value exit_info_to_value(const std::optional<ExitInfo>& info);
// The object with SubInfo's ten keys, absent optional fields as null.
json::Value sub_info_to_value(const SubInfo& info);

}  // namespace ombrel::store
