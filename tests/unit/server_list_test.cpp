#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ombrel/common/json.h"
#include "ombrel/platform/files.h"
#include "store/records.h"
#include "subscription/response.h"
#include "subscription/server_list.h"
#include "support/sandbox.h"

namespace ombrel::subscription {
namespace {

using namespace store;

json::Value parse(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.ok()) << (value.ok() ? "" : value.error()) << "\n" << text;
    return value.ok() ? *value : json::Value();
}

std::vector<json::Value> configs(const std::string& array_text) {
    return parse(array_text).get<std::vector<json::Value>>();
}

ServerList servers_of(const std::string& array_text) {
    auto result = servers_from_configs(configs(array_text));
    EXPECT_TRUE(result.ok()) << array_text;
    return result.ok() ? result.value() : ServerList{};
}

// One configuration with the given "remarks" member text (a JSON value, or none) and outbound.
std::string config(const std::string& remarks, const std::string& outbound) {
    std::string out = "{";
    if (!remarks.empty()) out += "\"remarks\":" + remarks + ",";
    return out + "\"outbounds\":[" + outbound + "]}";
}

const std::string kProxy = R"({"tag":"proxy","protocol":"vless"})";

// Flags are pairs of regional indicators: U+1F1E9 U+1F1EA is DE, U+1F1F7 U+1F1FA is RU.
#define FLAG_DE "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"
#define FLAG_RU "\xF0\x9F\x87\xB7\xF0\x9F\x87\xBA"
#define LETTER_U "\xF0\x9F\x87\xBA"
#define LETTER_D "\xF0\x9F\x87\xA9"
#define LETTER_E "\xF0\x9F\x87\xAA"

TEST(ServerList, RemarkGivesCountriesLteFlagAndName) {
    struct Case {
        std::string remarks;  // JSON text of "remarks"; empty = missing
        std::string remark, country;
        std::optional<std::string> exit_country;
        bool lte;
        std::string name;
    } cases[] = {
        {"\"" FLAG_DE " Frankfurt [LTE] " FLAG_RU "\"", FLAG_DE " Frankfurt [LTE] " FLAG_RU, "DE",
         "RU", true, "Frankfurt"},
        {"\"" FLAG_DE " Frankfurt " FLAG_RU "\"", FLAG_DE " Frankfurt " FLAG_RU, "DE", std::nullopt,
         false, "Frankfurt"},
        {"\"" FLAG_DE " Frankfurt [LTE]\"", FLAG_DE " Frankfurt [LTE]", "DE", std::nullopt, true,
         "Frankfurt"},
        // Five symbols make two codes; the unpaired fifth is dropped from codes and name alike.
        {"\"[LTE] " FLAG_DE FLAG_RU LETTER_U " Mix\"", "[LTE] " FLAG_DE FLAG_RU LETTER_U " Mix",
         "DE", "RU", true, "Mix"},
        // Symbols pair by order, whatever stands between them.
        {"\"" LETTER_D " Split " LETTER_E "\"", LETTER_D " Split " LETTER_E, "DE", std::nullopt,
         false, "Split"},
        {"\"Amsterdam\"", "Amsterdam", "UN", std::nullopt, false, "Amsterdam"},
        {"\"[lte] Moscow\"", "[lte] Moscow", "UN", std::nullopt, true, "Moscow"},
        // Any case sets the flag; only "[LTE]" and "[lte]" leave the name.
        {"\"[Lte] Moscow\"", "[Lte] Moscow", "UN", std::nullopt, true, "[Lte] Moscow"},
        {"\"Riga[LTE][lte]fast\"", "Riga[LTE][lte]fast", "UN", std::nullopt, true, "Rigafast"},
        // Unicode white space: trimmed from the remark, collapsed to one space in the name.
        {"\" \\u3000Tokyo \\t\\u00a0 Fast\\u2029\"", "Tokyo \t\xC2\xA0 Fast", "UN", std::nullopt,
         false, "Tokyo Fast"},
        // Other emoji stay in the name.
        {"\"\xF0\x9F\x9A\x80 " FLAG_DE " Fast\"", "\xF0\x9F\x9A\x80 " FLAG_DE " Fast", "DE",
         std::nullopt, false, "\xF0\x9F\x9A\x80 Fast"},
        {"5", "", "UN", std::nullopt, false, ""},
        {"", "", "UN", std::nullopt, false, ""},
    };
    for (const auto& c : cases) {
        auto list = servers_of("[" + config(c.remarks, kProxy) + "]");
        ASSERT_EQ(list.servers.size(), 1u) << c.remarks;
        const Server& s = list.servers[0];
        EXPECT_EQ(s.remark, c.remark) << c.remarks;
        EXPECT_EQ(s.country, c.country) << c.remarks;
        EXPECT_EQ(s.exit_country, c.exit_country) << c.remarks;
        EXPECT_EQ(s.lte, c.lte) << c.remarks;
        EXPECT_EQ(s.name, c.name) << c.remarks;
    }
}

TEST(ServerList, IdIsTheDigestOfRemarkAddressAndPort) {
    // Expected ids: the first 12 hex digits of SHA-256 of "remark|address|port", computed
    // with Python's hashlib.
    struct Case {
        std::string config, id;
    } cases[] = {
        {config("\"" FLAG_DE " Frankfurt [LTE] " FLAG_RU "\"",
                R"({"tag":"proxy","settings":{"vnext":[{"address":"de.example","port":443}]}})"),
         "d0fa6c29319d"},
        {config("\"  Berlin \"",
                R"({"tag":"proxy","settings":{"vnext":[{"address":"a.example","port":443},
                    {"address":"x.example","port":1}]}})"),
         "f2fdf31330a6"},
        {config(
             "\"Oslo\"",
             R"({"tag":"proxy","settings":{"vnext":{},"servers":[{"address":"b.example","port":8388}]}})"),
         "a797180ef335"},
        // Address on the settings themselves; the port is not limited to 16 bits.
        {config("\"Kyiv\"", R"({"tag":"proxy","settings":{"address":"c.example","port":70000}})"),
         "43b0e9cd4b32"},
        // An empty list names no server, even with an address beside it.
        {config("\"Rome\"",
                R"({"tag":"proxy","settings":{"vnext":[],"address":"r.example","port":1}})"),
         "f4fc0a407ad4"},
        {config("\"Rome\"", R"({"tag":"proxy","settings":{"servers":[],"address":"r.example"}})"),
         "f4fc0a407ad4"},
        // Ports that are no whole non-negative JSON number count as 0.
        {config("\"Port\"", R"({"tag":"proxy","settings":{"address":"p.example","port":443.0}})"),
         "d29f01aa7af2"},
        {config("\"Port\"", R"({"tag":"proxy","settings":{"address":"p.example","port":-1}})"),
         "d29f01aa7af2"},
        {config("\"Port\"", R"({"tag":"proxy","settings":{"address":"p.example","port":"443"}})"),
         "d29f01aa7af2"},
        {config("", R"({"tag":"proxy"})"), "5506577971d4"},
        {config("7", R"({"tag":"proxy","settings":{"address":7,"port":null}})"), "5506577971d4"},
        {config("", R"({"tag":"proxy","settings":{"vnext":[{"address":"v.example"}]}})"),
         "3e75240b15f8"},
    };
    for (const auto& c : cases) {
        auto list = servers_of("[" + c.config + "]");
        ASSERT_EQ(list.servers.size(), 1u) << c.config;
        EXPECT_EQ(list.servers[0].id, c.id) << c.config;
    }
}

TEST(ServerList, ProtocolLabels) {
    struct Case {
        std::string outbound, label;
    } cases[] = {
        {R"({"protocol":"vless","streamSettings":{"network":"ws","security":"reality"}})", "WS"},
        {R"({"protocol":"vmess","streamSettings":{"network":"grpc"}})", "gRPC"},
        {R"({"protocol":"trojan","streamSettings":{"network":"xhttp"}})", "XHTTP"},
        {R"({"protocol":"vless","streamSettings":{"network":"splithttp"}})", "XHTTP"},
        {R"({"protocol":"vless","streamSettings":{"network":"httpupgrade"}})", "HTTPUpgrade"},
        {R"({"protocol":"vless","streamSettings":{"network":"tcp","security":"reality"}})",
         "REALITY"},
        {R"({"protocol":"vless","streamSettings":{"security":"reality"}})", "REALITY"},
        {R"({"protocol":"vless","streamSettings":{"network":"tcp","security":"tls"}})", "VLESS"},
        {R"({"protocol":"trojan","streamSettings":{"network":"kcp"}})", "TROJAN"},
        {R"({"protocol":"vmess","streamSettings":{"network":5,"security":"Reality"}})", "VMESS"},
        {R"({"protocol":"vmess"})", "VMESS"},
        {R"({"protocol":"hysteria"})", "Hysteria2"},
        {R"({"protocol":"hysteria2","streamSettings":{"network":"ws"}})", "Hysteria2"},
        {R"({"protocol":"shadowsocks"})", "Shadowsocks"},
        // Comparisons are exact: other texts pass through unchanged.
        {R"({"protocol":"VLESS","streamSettings":{"network":"ws"}})", "VLESS"},
        {R"({"protocol":"Shadowsocks"})", "Shadowsocks"},
        {R"({"protocol":"wireguard"})", "wireguard"},
        {R"({"protocol":""})", ""},
        {R"({"protocol":1})", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(protocol_label(parse(c.outbound)), c.label) << c.outbound;
}

TEST(ServerList, OnlyQualifyingRulesAreCollected) {
    auto rules = parse(R"([
        {"outboundTag":"direct","domain":["geosite:private"]},
        {"outboundTag":"proxy","domain":["x"]},
        {"outboundTag":"block","ip":["geoip:private"]},
        {"outboundTag":"direct","inboundTag":null},
        {"outboundTag":"block","inboundTag":["socks"]},
        {"outboundTag":"direct","balancerTag":"b"},
        {"outboundTag":"Direct"},
        {"outboundTag":["direct"]},
        "direct",
        {"type":"field","outboundTag":"block","port":"25"}
    ])");
    auto kept = collect_direct_block_rules(rules);
    auto expected = parse(R"([
        {"outboundTag":"direct","domain":["geosite:private"]},
        {"outboundTag":"block","ip":["geoip:private"]},
        {"type":"field","outboundTag":"block","port":"25"}
    ])");
    ASSERT_EQ(kept.size(), 3u);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_TRUE(json::strictly_equal(kept[i], expected[i])) << kept[i].dump();
    }
    EXPECT_TRUE(collect_direct_block_rules(parse(R"({"outboundTag":"direct"})")).empty());
}

TEST(ServerList, FirstUsableConfigurationSuppliesRulesAndDns) {
    auto list = servers_of(R"([
        "not a configuration",
        {"remarks":"no proxy","outbounds":[{"tag":"direct"}],"dns":{"servers":["9.9.9.9"]},
         "routing":{"rules":[{"outboundTag":"block","domain":["early"]}]}},
        {"remarks":"no list","outbounds":{"tag":"proxy"}},
        {"remarks":"A","outbounds":[{"tag":"direct"},
            {"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":1}]},"n":1},
            {"tag":"proxy","protocol":"vmess","n":2}],
         "dns":{"servers":["1.1.1.1"]},
         "routing":{"rules":[{"outboundTag":"direct","domain":["first"]}]}},
        {"remarks":"A","outbounds":[
            {"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":1}]},"n":3}],
         "dns":{"servers":["8.8.8.8"]},
         "routing":{"rules":[{"outboundTag":"direct","domain":["second"]}]}}
    ])");
    ASSERT_EQ(list.servers.size(), 2u);
    // The first outbound tagged "proxy" is kept whole, tag included.
    EXPECT_TRUE(json::strictly_equal(
        list.servers[0].outbound.value(),
        parse(
            R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":1}]},"n":1})")));
    EXPECT_EQ(list.servers[0].protocol, "VLESS");
    // No de-duplication: the same remark, address and port give the same id twice.
    EXPECT_EQ(list.servers[0].id, list.servers[1].id);
    EXPECT_EQ(list.servers[1].outbound.value()["n"], 3);
    ASSERT_TRUE(list.dns.has_value());
    EXPECT_TRUE(json::strictly_equal(*list.dns, parse(R"({"servers":["1.1.1.1"]})")));
    ASSERT_EQ(list.panel_rules.size(), 1u);
    EXPECT_EQ(list.panel_rules[0]["domain"][0], "first");
}

TEST(ServerList, LaterConfigurationsNeverFillMissingRulesOrDns) {
    struct Case {
        std::string first_extra;  // members of the first usable configuration
    } cases[] = {
        {""},
        {R"(,"dns":null,"routing":{"rules":{"outboundTag":"direct"}})"},
        {R"(,"routing":[{"outboundTag":"direct"}])"},
    };
    for (const auto& c : cases) {
        auto list = servers_of(R"([{"outbounds":[{"tag":"proxy"}])" + c.first_extra + R"(},
            {"outbounds":[{"tag":"proxy"}],"dns":{"servers":["8.8.8.8"]},
             "routing":{"rules":[{"outboundTag":"direct"}]}}])");
        EXPECT_EQ(list.servers.size(), 2u) << c.first_extra;
        EXPECT_FALSE(list.dns.has_value()) << c.first_extra;
        EXPECT_TRUE(list.panel_rules.empty()) << c.first_extra;
    }
}

TEST(ServerList, NoUsableConfigurationIsEmpty) {
    const char* bodies[] = {
        "[]",
        R"([{"outbounds":[{"tag":"direct"}],"dns":{}},{"outbounds":[]},{"outbounds":[{"tag":1}]}])",
        R"([{"outbounds":[{"tag":"Proxy"}]},{"outbounds":["proxy"]},null])",
    };
    for (const char* body : bodies) {
        auto result = servers_from_configs(configs(body));
        ASSERT_FALSE(result.ok()) << body;
        EXPECT_EQ(result.error(), SubError::empty()) << body;
    }
}

// A reading's whole outcome as one text: the error, or every server with its outbound,
// the rules and the DNS block in their stored JSON form, which tells 1 from 1.0.
std::string outcome(SubResult<ServerList> result) {
    if (!result.ok()) return "error " + sub_error_text(result.error());
    auto& list = result.value();
    return store::subscription_to_json(
        {"", {}, std::move(list.servers), std::move(list.panel_rules), std::move(list.dns)});
}

std::string outcome_in_two_steps(std::string_view body) {
    auto configs = configs_from_body(body);
    if (!configs.ok()) return outcome(std::move(configs).take_error());
    return outcome(servers_from_configs(std::move(configs).value()));
}

// The one-pass reader of a body text must answer exactly as reading the whole text and then
// its configurations does: the same servers, rules and DNS block, and the same error, found
// as far into the text as the whole reading finds it.
TEST(ServerList, BodyTextReadsAsItsConfigurations) {
    const std::string bodies[] = {
        // What the one pass keeps, wherever it stands in a configuration.
        R"([{"remarks":"a","outbounds":[{"tag":"proxy","port":1}]},{"outbounds":[{"tag":"proxy"}],"remarks":"b"}])",
        R"([{"dns":{"servers":["1.1.1.1"]},"routing":{"rules":[{"outboundTag":"direct","ip":["10.0.0.0/8"]}]},
            "outbounds":[{"tag":"direct"},"proxy",null,{"tag":"proxy","port":1.0},{"tag":"proxy","port":2}]},
           {"dns":{"servers":[]},"routing":{"rules":[{"outboundTag":"block"}]},"outbounds":[{"tag":"proxy"}]}])",
        R"([{"dns":{"a":1},"outbounds":[{"tag":"direct"}]},{"dns":null,"outbounds":[{"tag":"proxy"}]}])",
        R"([{"outbounds":{"tag":"proxy"}},{"outbounds":[{"tag":"proxy"}],"remarks":7},null,3,[{"tag":"proxy"}]])",
        R"({"remarks":" x ","outbounds":[{"tag":"proxy","settings":{"vnext":[{"address":"h","port":443}]}}]})",
        // Escaped keys name the same members.
        R"([{"re\u006darks":"a","outbound\u0073":[{"\u0074ag":"proxy"}],"\u0064ns":{"x":[1,{"y":null}]}}])",
        // Skipped parts with every kind of value.
        R"([{"inbounds":[{"a":[true,false,null,-1,1e5,"\ud83c\udde9"],"b":{"c":{}}}],"outbounds":[{"tag":"proxy"}]}])",
        "[]", "[{}]", " [ ] ", "{}", "42", "null", "\"[]\"",
        // Faults, wherever they are: the whole text fails, servers found before them or not.
        R"([{"remarks":"a","remarks":"b","outbounds":[{"tag":"proxy"}]}])",
        R"([{"outbounds":[{"tag":"proxy"}]},{"outbounds":[],"outbounds":[]}])",
        R"([{"outbounds":[{"tag":"proxy"}]},{"inbounds":[{"a":1,"b":{"c":1,"c":2}}]}])",
        R"([{"outbounds":[{"tag":"proxy"}]},{"policy":{"a":1,"\u0061":2}}])",
        R"([{"outbounds":[{"tag":"proxy","a":1,"a":1}]}])",
        R"([{"outbounds":[{"tag":"proxy"},{"tag":"x","t":1,"t":2}]}])",
        R"([{"outbounds":[{"tag":"proxy"}]},{"dns":{"a":1,"a":2},"outbounds":[{"tag":"proxy"}]}])",
        R"([{"outbounds":[{"tag":"proxy"}]},{"x":"\ud800"}])",
        R"([{"outbounds":[{"tag":"proxy"}]},{"x":1e400}])",
        R"([{"outbounds":[{"tag":"proxy"}]},{"x":"a)" "\x01" R"("}])",
        R"([{"outbounds":[{"tag":"proxy"}]},{"x":")" "\xC3\x28" R"("}])",
        R"([{"outbounds":[{"tag":"proxy"}]},{"x":[1,]}])",
        R"([{"outbounds":[{"tag":"proxy"}]}] x)",
        R"([{"outbounds":[{"tag":"proxy"}]})",
        R"({"outbounds":[{"tag":"proxy"}]} {})",
        "42 x", "", "<html>", "[{\"a\":01}]",
        // Nesting beyond the reader's limit in a skipped part.
        "[{\"x\":" + std::string(130, '[') + std::string(130, ']') + "}]",
    };
    for (const std::string& body : bodies) {
        EXPECT_EQ(outcome(servers_from_body(body)), outcome_in_two_steps(body)) << body;
    }
    for (const char* name : {"two-servers.json", "single-object.json", "no-proxy-outbound.json",
                             "html-instead-of-json.txt"}) {
        auto body = platform::read_file(test::fixtures_dir() / "subscriptions" / name);
        ASSERT_TRUE(body.ok()) << name;
        EXPECT_EQ(outcome(servers_from_body(*body)), outcome_in_two_steps(*body)) << name;
    }
}

}  // namespace
}  // namespace ombrel::subscription
