#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/xray_config.h"
#include "support/sandbox.h"

namespace ombrel::core {
namespace {

using namespace store;

std::string read_fixture(const std::string& name) {
    std::ifstream in(test::fixtures_dir() / "xray" / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

json::Value must_parse(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.ok()) << text;
    return value.ok() ? *value : json::Value();
}

const json::Value kVlessOutbound = must_parse(R"({
    "streamSettings": {"security": "reality", "network": "tcp"},
    "settings": {"vnext": [{"address": "de1.example.net", "port": 443,
        "users": [{"id": "00000000-0000-4000-8000-000000000001", "encryption": "none"}]}]},
    "protocol": "vless"})");

TEST(XrayConfig, MinimalDocumentMatchesGolden) {
    // No dns block, no panel rules, no user routes: the default resolver and four rules.
    json::Value config =
        build_xray_config(kVlessOutbound, {}, std::nullopt, {17808, 17809, 40123}, {}, {});
    EXPECT_EQ(json::to_pretty(config), read_fixture("minimal.json"));
    EXPECT_EQ(config["routing"]["rules"].size(), 4u);
}

TEST(XrayConfig, FullDocumentMatchesGolden) {
    // The outbound's own tag is replaced; the provider's dns and panel rules are copied as
    // they are; user rules go direct first, then proxy, both ahead of the panel rules.
    json::Value outbound = must_parse(R"({"tag": "fr-1", "protocol": "trojan",
        "settings": {"servers": [{"port": 8443, "password": "секрет", "address": "Fr.Example.org"}]}})");
    std::vector<json::Value> panel = {
        must_parse(
            R"({"type":"field","outboundTag":"block","domain":["geosite:category-ads-all"]})"),
        must_parse(R"({"type":"field","outboundTag":"direct","ip":["203.0.113.0/24"]})")};
    json::Value dns = must_parse(R"({"servers": ["https://1.1.1.1/dns-query",
        {"domains": ["geosite:category-ru"], "address": "77.88.8.8"}],
        "hosts": {"dns.google": "8.8.8.8"}})");
    std::vector<std::string> direct = {"  Bank.Example.RU ", "192.168.50.0/+24", "пример.рф",
                                       "10.1.2.3", "localhost"};
    std::vector<std::string> proxy = {"2001:DB8::/32", "bad..name"};
    json::Value config =
        build_xray_config(outbound, panel, dns, {20001, 20002, 65535}, proxy, direct);
    EXPECT_EQ(json::to_pretty(config), read_fixture("full.json"));
}

TEST(XrayConfig, OutboundGetsTheProxyTagAndKeepsEverythingElse) {
    struct Case {
        const char* outbound;
        const char* expected;
    } cases[] = {
        {R"({"protocol":"vmess"})", R"({"protocol":"vmess","tag":"proxy"})"},
        {R"({"protocol":"vmess","tag":"proxy"})", R"({"protocol":"vmess","tag":"proxy"})"},
        {R"({"protocol":"vmess","tag":7,"mux":{"enabled":false}})",
         R"({"mux":{"enabled":false},"protocol":"vmess","tag":"proxy"})"},
        // Never stored, but must not throw: the core gets an outbound it will refuse.
        {R"(["not","an","object"])", R"({"tag":"proxy"})"},
    };
    for (const auto& c : cases) {
        json::Value config =
            build_xray_config(must_parse(c.outbound), {}, std::nullopt, {}, {}, {});
        EXPECT_EQ(json::to_compact(config["outbounds"][0]), c.expected) << c.outbound;
    }
}

TEST(XrayConfig, DnsBlockIsCopiedWhateverItHolds) {
    for (const char* dns :
         {R"({"servers":["8.8.8.8"],"tag":"dns-in"})", R"("odd")", "[]", "null"}) {
        json::Value config = build_xray_config(kVlessOutbound, {}, must_parse(dns), {}, {}, {});
        EXPECT_TRUE(json::strictly_equal(config["dns"], must_parse(dns))) << dns;
    }
}

TEST(XrayConfig, SameEntryInBothListsGoesInBothRulesDirectFirst) {
    json::Value config =
        build_xray_config(kVlessOutbound, {}, std::nullopt, {}, {"example.com"}, {"example.com"});
    const auto& rules = config["routing"]["rules"];
    ASSERT_EQ(rules.size(), 6u);
    EXPECT_EQ(json::to_compact(rules[1]),
              R"({"domain":["domain:example.com"],"outboundTag":"direct","type":"field"})");
    EXPECT_EQ(json::to_compact(rules[2]),
              R"({"domain":["domain:example.com"],"outboundTag":"proxy","type":"field"})");
}

// What one entry alone becomes: "domain=..." or "ip=..." for the list it lands in, or "" for
// a dropped entry.
std::string route_of(const std::string& entry) {
    auto rules = user_route_rules({entry}, "direct");
    if (rules.empty()) return "";
    EXPECT_EQ(rules.size(), 1u);
    const auto& rule = rules[0];
    EXPECT_EQ(rule["outboundTag"], "direct");
    EXPECT_EQ(rule["type"], "field");
    const char* key = rule.contains("ip") ? "ip" : "domain";
    EXPECT_EQ(rule[key].size(), 1u);
    return std::string(key) + "=" + rule[key][0].get<std::string>();
}

TEST(UserRouteRules, EachEntryBecomesADomainAnAddressOrNothing) {
    const std::string label63(63, 'a'), label64(64, 'a');
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes, and one more.
    const std::string name253 =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const std::string name254 =
        label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
    struct Case {
        std::string entry, route;
    } cases[] = {
        // Names: trimmed, lower-cased, converted to their ASCII form.
        {"  Example.COM\t", "domain=domain:example.com"},
        {"\xC2\xA0sub.example.com\xE3\x80\x80", "domain=domain:sub.example.com"},
        {"bücher.de", "domain=domain:xn--bcher-kva.de"},
        {"ПРИМЕР.РФ", "domain=domain:xn--e1afmkfd.xn--p1ai"},
        {"xn--bcher-kva.de", "domain=domain:xn--bcher-kva.de"},
        {"ex%41mple.com", "domain=domain:example.com"},
        {"a-b.c0", "domain=domain:a-b.c0"},
        {label63 + ".com", "domain=domain:" + label63 + ".com"},
        {name253, "domain=domain:" + name253},
        {"localhost", ""},
        {"example.com.", ""},
        {"a..b.com", ""},
        {"-bad.com", ""},
        {"bad-.com", ""},
        {label64 + ".com", ""},
        {name254, ""},
        {"*.example.com", ""},
        {"under_score.com", ""},
        {"example.com:443", ""},
        {"https://example.com", ""},
        {"example.com/path", ""},
        {"1.2", ""},  // a URL host reads this as an IPv4 address
        {"0x7f.1", ""},
        {"010.0.0.1", ""},  // octal to a URL host, not an address text
        {"1.2.3.256", ""},
        {"[::1]", ""},
        {"fe80::1%eth0", ""},
        {"", ""},
        {" \t ", ""},
        // Addresses and networks.
        {"1.2.3.4", "ip=1.2.3.4"},
        {" 10.0.0.0/8 ", "ip=10.0.0.0/8"},
        {"10.0.0.0/32", "ip=10.0.0.0/32"},
        {"10.0.0.0/008", "ip=10.0.0.0/008"},
        {"10.0.0.0/000000000000000000000000008", "ip=10.0.0.0/000000000000000000000000008"},
        {"10.0.0.0/+8", "ip=10.0.0.0/8"},  // the core refuses the "+"
        {"10.0.0.0/33", ""},
        {"10.0.0.0/99999999999999999999", ""},
        {"10.0.0.0/", ""},
        {"10.0.0.0/+", ""},
        {"10.0.0.0/++8", ""},
        {"10.0.0.0/-8", ""},
        {"10.0.0.0/8/8", ""},
        {"FE80::/10", "ip=fe80::/10"},
        {"::/0", "ip=::/0"},
        {"2001:db8::1/128", "ip=2001:db8::1/128"},
        {"2001:db8::/+64", "ip=2001:db8::/64"},
        {"fe80::/129", ""},
        {"::10.0.0.1", "ip=::10.0.0.1"},
        // The core reads an IPv4-mapped address as IPv4, so it is written and limited so.
        {"::FFFF:10.0.0.1", "ip=10.0.0.1"},
        {"::ffff:a00:1", "ip=10.0.0.1"},
        {"::ffff:10.0.0.0/8", "ip=10.0.0.0/8"},
        {"::ffff:10.0.0.0/104", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(route_of(c.entry), c.route) << c.entry;
}

TEST(UserRouteRules, DomainRuleComesFirstAndEachListKeepsOrderAndDuplicates) {
    auto rules =
        user_route_rules({"1.1.1.1", "b.com", "2.2.2.2", "nothing", "a.com", "b.com"}, "proxy");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(
        json::to_compact(rules[0]),
        R"({"domain":["domain:b.com","domain:a.com","domain:b.com"],"outboundTag":"proxy","type":"field"})");
    EXPECT_EQ(json::to_compact(rules[1]),
              R"({"ip":["1.1.1.1","2.2.2.2"],"outboundTag":"proxy","type":"field"})");
    EXPECT_TRUE(user_route_rules({}, "proxy").empty());
    EXPECT_TRUE(user_route_rules({"nothing", "1.2"}, "proxy").empty());
}

TEST(UserRouteRules, OnlyTheFirst500EntriesAreLookedAt) {
    std::vector<std::string> entries(499, "dropped");
    entries.push_back("last.example");  // the 500th
    for (int i = 0; i < 100; ++i) entries.push_back("n" + std::to_string(i) + ".example");
    entries.push_back("9.9.9.9");
    auto rules = user_route_rules(entries, "direct");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(json::to_compact(rules[0]["domain"]), R"(["domain:last.example"])");
}

Subscription subscription_of(const std::vector<const char*>& outbounds) {
    Subscription sub;
    int n = 0;
    for (const char* outbound : outbounds) {
        Server server;
        server.id = "id" + std::to_string(n++);
        server.outbound = json::CompactValue(must_parse(outbound));
        sub.servers.push_back(std::move(server));
    }
    return sub;
}

TEST(ServerDomains, CollectsNamesAtAnyDepthSortedOnce) {
    Subscription sub = subscription_of({
        R"({"settings":{"vnext":[{"address":"B.Example.NET","port":443}]},
            "streamSettings":{"sockopt":{"dialerProxy":"x"},"wsSettings":{"host":"ws.example"}}})",
        R"({"settings":{"servers":[{"address":"a.example.org"},{"address":"b.example.net"},
            {"address":"192.0.2.1"},{"address":"2001:db8::1"},{"address":"localhost"},
            {"address":443},{"address":{"address":"inner.example"}}]}})",
        R"({"settings":{"address":" spaced.example ","port":1}})",
        R"([{"address":"c.example"}])",
        R"("address")",
    });
    EXPECT_EQ(server_domains(sub),
              (std::vector<std::string>{" spaced.example ", "a.example.org", "b.example.net",
                                        "c.example", "inner.example"}));
    EXPECT_TRUE(server_domains(std::nullopt).empty());
    EXPECT_TRUE(server_domains(Subscription{}).empty());

    // The walk appends to what the list already holds, in walk order.
    std::vector<std::string> out = {"kept"};
    collect_server_domains(must_parse(R"({"z":{"address":"z.example"},"address":"A.example"})"),
                           out);
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "a.example", "z.example"}));
}

}  // namespace
}  // namespace ombrel::core
