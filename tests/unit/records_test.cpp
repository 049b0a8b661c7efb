#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "ombrel/common/json.h"
#include "store/records.h"

namespace ombrel::store {
namespace {

const char kDefaultSettingsText[] =
    "{\n"
    "  \"lang\": \"\",\n"
    "  \"mode\": \"proxy\",\n"
    "  \"kill_switch\": false,\n"
    "  \"auto_connect\": false,\n"
    "  \"autostart\": false,\n"
    "  \"close_to_tray\": true,\n"
    "  \"auto_failover\": true,\n"
    "  \"notifications\": true,\n"
    "  \"discord_rpc\": true,\n"
    "  \"route_proxy\": [],\n"
    "  \"route_direct\": [],\n"
    "  \"expiry_notice_day\": 0,\n"
    "  \"favorites\": [],\n"
    "  \"last_server\": null,\n"
    "  \"socks_port\": 17808,\n"
    "  \"http_port\": 17809,\n"
    "  \"proxy_backup\": null\n"
    "}";

Settings full_settings() {
    Settings s;
    s.lang = "en";
    s.mode = "tun";
    s.kill_switch = true;
    s.auto_connect = true;
    s.autostart = true;
    s.close_to_tray = false;
    s.auto_failover = false;
    s.notifications = false;
    s.discord_rpc = false;
    s.route_proxy = {"example.com", "10.0.0.0/8"};
    s.route_direct = {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84"};
    s.expiry_notice_day = -20000;
    s.favorites = {"DE", "LTE"};
    s.last_server = "0123456789ab";
    s.socks_port = 0;
    s.http_port = 65535;
    s.proxy_backup =
        ProxyBackup{1,
                    "127.0.0.1:8080",
                    "<local>",
                    std::nullopt,
                    {ConnProxy{"VPN \"work\"", 3, std::nullopt, "*.lan", "http://pac/"},
                     ConnProxy{"Dial-up", 1, {}, {}, {}}}};
    return s;
}

Subscription full_subscription() {
    Subscription sub;
    sub.url = "https://sub.example/abc";
    sub.info = SubInfo{"Title \xF0\x9F\x9A\x80",
                       1,
                       2,
                       std::numeric_limits<std::uint64_t>::max(),
                       -1,
                       "line\nbreak",
                       std::nullopt,
                       "https://web/",
                       12,
                       1700000000};
    Server a{"0123456789ab",
             "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA Berlin",
             "Berlin",
             "DE",
             std::nullopt,
             false,
             "REALITY",
             json::CompactValue(*json::parse(R"({"tag":"proxy","protocol":"vless","settings":{"port":443,"w":0.5}})"))};
    Server b = a;
    b.id = "ba9876543210";
    b.lte = true;
    b.exit_country = "RU";
    b.outbound = json::CompactValue(json::Value::array());
    sub.servers = {a, b};
    sub.panel_rules = {*json::parse(R"({"type":"field","ip":["1.1.1.1"]})"), json::Value()};
    sub.dns = *json::parse(R"({"servers":["1.1.1.1"]})");
    return sub;
}

void expect_same_subscription(const Subscription& a, const Subscription& b) {
    EXPECT_EQ(a, b);
    // operator== of values lets 1 equal 1.0; the stored form must keep number kinds.
    ASSERT_EQ(a.servers.size(), b.servers.size());
    for (std::size_t i = 0; i < a.servers.size(); ++i) {
        EXPECT_TRUE(json::strictly_equal(a.servers[i].outbound.value(), b.servers[i].outbound.value()));
    }
    ASSERT_EQ(a.panel_rules.size(), b.panel_rules.size());
    for (std::size_t i = 0; i < a.panel_rules.size(); ++i) {
        EXPECT_TRUE(json::strictly_equal(a.panel_rules[i], b.panel_rules[i]));
    }
    ASSERT_EQ(a.dns.has_value(), b.dns.has_value());
    if (a.dns) {
        EXPECT_TRUE(json::strictly_equal(*a.dns, *b.dns));
    }
}

TEST(Records, DefaultSettingsPrettyText) {
    const std::string text = settings_to_pretty_json(default_settings());
    EXPECT_EQ(text, kDefaultSettingsText);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, 19);
}

TEST(Records, SettingsRoundTrip) {
    const Settings s = full_settings();
    auto back = settings_from_json(settings_to_pretty_json(s));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, s);
    auto from_value = settings_from_value(settings_to_value(s));
    ASSERT_TRUE(from_value.ok()) << from_value.error();
    EXPECT_EQ(*from_value, s);
    EXPECT_EQ(*settings_from_json(settings_to_pretty_json(default_settings())), default_settings());
}

TEST(Records, SettingsFromText) {
    using Change = std::function<void(Settings&)>;
    const Change none = [](Settings&) {};
    const std::string deep_unknown =
        "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
    const std::string too_deep = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
    struct Case {
        std::string text;
        Change change;  // applied to the defaults, when the text reads
        std::string error;
    } cases[] = {
        {"{}", none, ""},
        {" [ ] ", none, ""},
        {R"({"lang":"en"})", [](Settings& s) { s.lang = "en"; }, ""},
        {R"(["en","tun"])",
         [](Settings& s) {
             s.lang = "en";
             s.mode = "tun";
         },
         ""},
        {R"({"unknown":{"a":[1,{"b":null}]},"Lang":"en","x":1,"x":2})", none, ""},
        {R"({"last_server":null,"proxy_backup":null})", none, ""},
        {R"({"last_server":"ab","expiry_notice_day":-3})",
         [](Settings& s) {
             s.last_server = "ab";
             s.expiry_notice_day = -3;
         },
         ""},
        {R"({"proxy_backup":{"enable":0}})", [](Settings& s) { s.proxy_backup = ProxyBackup{}; },
         ""},
        {R"({"proxy_backup":[1,null,null,null]})",
         [](Settings& s) {
             s.proxy_backup = ProxyBackup{1, {}, {}, {}, {}};
         },
         ""},
        {R"({"proxy_backup":[1,"s",null,null,[["n",2,null,null,null]]]})",
         [](Settings& s) {
             s.proxy_backup = ProxyBackup{1, "s", {}, {}, {ConnProxy{"n", 2, {}, {}, {}}}};
         },
         ""},
        {deep_unknown, none, ""},
        {too_deep, none, "recursion limit exceeded at line 1 column 132"},
        {R"({"lang":null})", none, "invalid type: null, expected a string at line 1 column 12"},
        {R"({"socks_port":70000})", none,
         "invalid value: integer `70000`, expected u16 at line 1 column 19"},
        {R"({"socks_port":-1})", none,
         "invalid value: integer `-1`, expected u16 at line 1 column 16"},
        {R"({"socks_port":17808.0})", none,
         "invalid type: floating point `17808.0`, expected u16 at line 1 column 21"},
        {R"({"socks_port":1e2})", none,
         "invalid type: floating point `100.0`, expected u16 at line 1 column 17"},
        {R"({"kill_switch":"true"})", none,
         "invalid type: string \"true\", expected a boolean at line 1 column 21"},
        {R"({"expiry_notice_day":9223372036854775808})", none,
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 40"},
        {R"({"route_proxy":"a"})", none,
         "invalid type: string \"a\", expected a sequence at line 1 column 18"},
        {R"({"favorites":[1]})", none,
         "invalid type: integer `1`, expected a string at line 1 column 15"},
        {R"({"lang":"a",
"lang":"b"})",
         none, "duplicate field `lang` at line 2 column 6"},
        {R"({"proxy_backup":{}})", none, "missing field `enable` at line 1 column 18"},
        {R"({"proxy_backup":[1,null,null]})", none,
         "invalid length 3, expected struct ProxyBackup with 5 elements at line 1 column 29"},
        {R"({"proxy_backup":{"enable":1,"connections":[{"name":"n"}]}})", none,
         "missing field `flags` at line 1 column 55"},
        {R"({"proxy_backup":{"enable":1,"connections":[["n",1,null,null]]}})", none,
         "invalid length 4, expected struct ConnProxy with 5 elements at line 1 column 60"},
        {R"({"proxy_backup":"x"})", none,
         "invalid type: string \"x\", expected struct ProxyBackup at line 1 column 19"},
        {R"(["",null])", none, "invalid type: null, expected a string at line 1 column 8"},
        {"\"x\"", none, "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
        {"null", none, "invalid type: null, expected struct Settings at line 1 column 4"},
        {"{} x", none, "trailing characters at line 1 column 4"},
        {"{\"lang\":\"\xFF\"}", none, "invalid unicode code point at line 1 column 10"},
        {"{\"x\":[1,]}", none, "trailing comma at line 1 column 9"},
        {"\xEF\xBB\xBF{}", none, "expected value at line 1 column 1"},
        {"", none, "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto s = settings_from_json(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(s.ok()) << c.text << ": " << s.error();
            Settings want = default_settings();
            c.change(want);
            EXPECT_EQ(*s, want) << c.text;
        } else {
            ASSERT_FALSE(s.ok()) << c.text;
            EXPECT_EQ(s.error(), c.error) << c.text;
        }
    }
}

TEST(Records, SettingsArrayOfEighteenIsRefused) {
    json::Value array = json::Value::array();
    for (const char* k : {"lang", "mode", "kill_switch", "auto_connect", "autostart",
                          "close_to_tray", "auto_failover", "notifications", "discord_rpc",
                          "route_proxy", "route_direct", "expiry_notice_day", "favorites",
                          "last_server", "socks_port", "http_port", "proxy_backup"}) {
        array.push_back(settings_to_value(default_settings())[k]);
    }
    auto seventeen = settings_from_json(json::to_compact(array));
    ASSERT_TRUE(seventeen.ok()) << seventeen.error();
    EXPECT_EQ(*seventeen, default_settings());
    array.push_back(true);
    const std::string eighteen = json::to_compact(array);
    auto s = settings_from_json(eighteen);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "invalid length 18, expected fewer elements in array at line 1 column " +
                             std::to_string(eighteen.size()));
    auto v = settings_from_value(array);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "invalid length 18, expected fewer elements in array");
}

// The settings command lays the page's patch over settings_to_value and reads it back.
TEST(Records, SettingsFromPatchedValue) {
    struct Case {
        const char* key;
        json::Value value;
        std::string error;
    } cases[] = {
        {"socks_port", 70000, "invalid value: integer `70000`, expected u16"},
        {"socks_port", -1, "invalid value: integer `-1`, expected u16"},
        {"http_port", 17809.0, "invalid type: floating point `17809.0`, expected u16"},
        {"kill_switch", "true", "invalid type: string \"true\", expected a boolean"},
        {"mode", 5, "invalid type: integer `5`, expected a string"},
        {"lang", nullptr, "invalid type: null, expected a string"},
        {"route_direct", json::Value::object(), "invalid type: map, expected a sequence"},
        {"proxy_backup", json::Value::object(), "missing field `enable`"},
        {"proxy_backup", json::Value::array({1, nullptr}),
         "invalid length 2, expected struct ProxyBackup with 5 elements"},
        {"last_server", "a\"b\n", ""},
        {"socks_port", 1080, ""},
        {"unknown", json::Value::array(), ""},
    };
    for (const auto& c : cases) {
        json::Value v = settings_to_value(default_settings());
        v[c.key] = c.value;
        auto s = settings_from_value(v);
        if (c.error.empty()) {
            ASSERT_TRUE(s.ok()) << c.key << ": " << s.error();
        } else {
            ASSERT_FALSE(s.ok()) << c.key;
            EXPECT_EQ(s.error(), c.error) << c.key;
        }
    }
    auto bare = settings_from_value(json::Value("x"));
    ASSERT_FALSE(bare.ok());
    EXPECT_EQ(bare.error(), "invalid type: string \"x\", expected struct Settings");
}

TEST(Records, SettingsValueHasEveryKey) {
    json::Value v = settings_to_value(full_settings());
    EXPECT_EQ(v.size(), 17u);
    EXPECT_EQ(
        json::to_compact(v["proxy_backup"]),
        R"({"auto_config_url":null,"bypass":"<local>","connections":[)"
        R"({"auto_config_url":"http://pac/","bypass":"*.lan","flags":3,"name":"VPN \"work\"","server":null},)"
        R"({"auto_config_url":null,"bypass":null,"flags":1,"name":"Dial-up","server":null}],)"
        R"("enable":1,"server":"127.0.0.1:8080"})");
    EXPECT_TRUE(settings_to_value(default_settings())["last_server"].is_null());
}

TEST(Records, TextEscapesAndPassesUnicodeThrough) {
    Settings s;
    s.lang = std::string("a\nb\x01", 4);
    s.mode = "\xD0\xA0\xD1\x83\xD1\x81 \xF0\x9F\x98\x80 /";
    const std::string text = settings_to_pretty_json(s);
    EXPECT_NE(text.find("  \"lang\": \"a\\nb\\u0001\",\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  \"mode\": \"\xD0\xA0\xD1\x83\xD1\x81 \xF0\x9F\x98\x80 /\",\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(*settings_from_json(text), s);
}

TEST(Records, SubscriptionRoundTripAndCompactForm) {
    const Subscription sub = full_subscription();
    const std::string text = subscription_to_json(sub);
    for (const char* blank : {"\n", ": ", ", ", "{ ", "[ "}) {
        EXPECT_EQ(text.find(blank), std::string::npos) << blank;
    }
    // Declared field order; outbound keys re-sorted (protocol before tag).
    EXPECT_EQ(text.substr(0, 36), R"({"url":"https://sub.example/abc","in)");
    EXPECT_NE(text.find(R"("exit_country":null,"lte":false,"protocol":"REALITY","outbound":)"
                        R"({"protocol":"vless","settings":{"port":443,"w":0.5},"tag":"proxy"}})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("expire":-1,"announce":"line\nbreak","support_url":null,)"),
              std::string::npos);
    EXPECT_NE(text.find(R"("panel_rules":[{"ip":["1.1.1.1"],"type":"field"},null],)"
                        R"("dns":{"servers":["1.1.1.1"]}})"),
              std::string::npos);
    auto back = subscription_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error();
    expect_same_subscription(*back, sub);
}

TEST(Records, SubscriptionFromText) {
    const std::string server =
        R"({"id":"a","remark":"r","name":"n","country":"DE","lte":false,"protocol":"WS","outbound":{}})";
    const std::string info =
        R"({"title":"t","upload":0,"download":0,"total":0,"update_interval_h":1,"updated_at":0})";
    auto sub = [&](const std::string& servers, const std::string& rest) {
        return R"({"url":"u","info":)" + info + R"(,"servers":[)" + servers + "]" + rest + "}";
    };
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    } cases[] = {
        {sub(server, R"(,"panel_rules":[])"), ""},
        {sub(server, R"(,"panel_rules":[],"dns":null)"), ""},
        {sub("", R"(,"panel_rules":[1,"x",null],"dns":{"b":1,"a":2})"), ""},
        {sub(R"(["a","r","n","DE",null,true,"WS",null])", R"(,"panel_rules":[])"), ""},
        {R"(["u",["t",0,0,0,null,null,null,null,1,0],[],[],null])", ""},
        {sub(server, ""), "missing field `panel_rules`"},
        {sub(R"({"id":"a","remark":"r","name":"n","country":"DE","protocol":"WS","outbound":{}})",
             R"(,"panel_rules":[])"),
         "missing field `lte`"},
        {sub(R"(["a","r","n","DE",null,true,"WS"])", R"(,"panel_rules":[])"),
         "invalid length 7, expected struct Server with 8 elements"},
        {sub("1", R"(,"panel_rules":[])"), "invalid type: integer `1`, expected struct Server"},
        {sub(server, R"(,"panel_rules":[{"a":1,"a":2}])"), "duplicate key \"a\""},
        {R"(["u",["t",0,0,0,null,null,null,null,1],[],[],null])",
         "invalid length 9, expected struct SubInfo with 10 elements"},
        {R"(["u",["t",0,0,0,null,null,null,null,4294967296,0],[],[],null])",
         "invalid value: integer `4294967296`, expected u32"},
        {R"(["u",["t",-1,0,0,null,null,null,null,1,0],[],[],null])",
         "invalid value: integer `-1`, expected u64"},
        {R"(["u",["t",0,0,0,null,null,null,null,1,0],[],[]])",
         "invalid length 4, expected struct Subscription with 5 elements"},
    };
    for (const auto& c : cases) {
        auto s = subscription_from_json(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(s.ok()) << c.text << ": " << s.error();
        } else {
            ASSERT_FALSE(s.ok()) << c.text;
            EXPECT_EQ(s.error().substr(0, c.error.size()), c.error) << c.text;
            EXPECT_NE(s.error().find(" at line 1 column "), std::string::npos) << s.error();
        }
    }
}

TEST(Records, NullDnsAndMissingOptionalsReadAsAbsent) {
    auto s = subscription_from_json(
        R"({"url":"u","info":{"title":"t","upload":0,"download":0,"total":0,"update_interval_h":1,)"
        R"("updated_at":0,"expire":null},"servers":[{"id":"a","remark":"r","name":"n",)"
        R"("country":"DE","lte":true,"protocol":"WS","outbound":null}],"panel_rules":[],"dns":null})");
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_FALSE(s->dns.has_value());
    EXPECT_FALSE(s->info.expire.has_value());
    EXPECT_FALSE(s->info.announce.has_value());
    EXPECT_FALSE(s->servers[0].exit_country.has_value());
    EXPECT_TRUE(s->servers[0].outbound.value().is_null());
    EXPECT_NE(subscription_to_json(*s).find(R"("dns":null})"), std::string::npos);
}

TEST(Records, SnapshotValues) {
    EXPECT_TRUE(exit_info_to_value(std::nullopt).is_null());
    ExitInfo e{"203.0.113.7", "DE", "Berlin", 52.52, 13.405};
    EXPECT_EQ(
        json::to_compact(exit_info_to_value(e)),
        R"({"city":"Berlin","country_code":"DE","ip":"203.0.113.7","lat":52.52,"lon":13.405})");
    e.lat = std::numeric_limits<double>::quiet_NaN();
    e.lon = -std::numeric_limits<double>::infinity();
    json::Value v = exit_info_to_value(e);
    EXPECT_TRUE(v["lat"].is_null());
    EXPECT_TRUE(v["lon"].is_null());

    json::Value info = sub_info_to_value(full_subscription().info);
    EXPECT_EQ(json::to_compact(info),
              R"({"announce":"line\nbreak","download":2,"expire":-1,"support_url":null,)"
              R"("title":"Title )"
              "\xF0\x9F\x9A\x80"
              R"(","total":18446744073709551615,)"
              R"("update_interval_h":12,"updated_at":1700000000,"upload":1,)"
              R"("web_page_url":"https://web/"})");
}

}  // namespace
}  // namespace ombrel::store
