#include "start_params.h"

#include <gtest/gtest.h>

#include <set>

namespace ombrel::service {
namespace {

json::Value start(json::Value members) {
    members["cmd"] = "start";
    return members;
}

// The file system as a set of existing program files; every question is recorded.
struct FakeFiles {
    explicit FakeFiles(std::set<std::string> existing = {}) : files(std::move(existing)) {}
    std::set<std::string> files;
    mutable std::vector<std::string> asked;
    AppFileCheck check() const {
        return [this](std::string_view p) {
            asked.emplace_back(p);
            return files.count(std::string(p)) > 0;
        };
    }
};

TEST(ParseStart, PortMustBeAPlainIntegerInRange) {
    struct Case {
        const char* port;  // JSON text of "socks_port", or nullptr for a missing member
        bool ok;
    } cases[] = {
        {"1024", true},    {"65535", true},
        {"17808", true},   {"1023", false},
        {"65536", false},  {"0", false},
        {"-1", false},     {"1080.0", false},
        {"1e3", false},    {"\"1080\"", false},
        {"null", false},   {"true", false},
        {"[1080]", false}, {"18446744073709551616", false},
        {"-0", false},     {nullptr, false},
    };
    for (const auto& c : cases) {
        json::Value request = start(json::Value::object());
        if (c.port) request["socks_port"] = *json::parse(c.port);
        auto r = parse_start(request, [](std::string_view) { return true; });
        ASSERT_EQ(r.ok(), c.ok) << (c.port ? c.port : "missing");
        if (!c.ok) {
            EXPECT_EQ(r.error(), "bad port");
        }
    }
}

TEST(ParseStart, BadPortLooksAtNothingElse) {
    FakeFiles fs({"C:\\a.exe"});
    auto r = parse_start(start({{"socks_port", 80}, {"direct_apps", {"C:\\a.exe"}}}), fs.check());
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs.asked.empty());
}

TEST(ParseStart, DomainsAreNormalisedDeduplicatedAndSorted) {
    std::string d253 = std::string(249, 'a') + ".com";  // 253 bytes
    std::string d254 = "b" + d253;
    json::Value domains = {"Example.COM..",
                           "example.com",
                           "nodot",
                           "under_score.com",
                           "b.example.org",
                           "",
                           7,
                           "a-1.b-2.net.",
                           d253 + "..",
                           d254,
                           "...",
                           ".lead..dots.org",
                           "ünï.com",
                           nullptr};
    auto r = parse_start(start({{"socks_port", 1080}, {"direct_domains", domains}}));
    ASSERT_TRUE(r);
    std::vector<std::string> expected = {".lead..dots.org", "a-1.b-2.net", d253, "b.example.org",
                                         "example.com"};
    EXPECT_EQ(r->direct_domains, expected);
}

TEST(ParseStart, OnlyTheFirst512DomainsCount) {
    json::Value domains = json::Value::array();
    for (int i = 0; i < 512; ++i) domains.push_back("invalid");
    for (int i = 0; i < 88; ++i) domains.push_back("valid" + std::to_string(i) + ".com");
    auto r = parse_start(start({{"socks_port", 1080}, {"direct_domains", domains}}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->direct_domains.empty());

    domains[511] = "last.counted.com";
    r = parse_start(start({{"socks_port", 1080}, {"direct_domains", domains}}));
    EXPECT_EQ(r->direct_domains, std::vector<std::string>{"last.counted.com"});
}

TEST(ParseStart, ProgramPathsAreCheckedAndOnlyLocalOnesAreLookedUp) {
    FakeFiles fs({"C:\\Apps\\x.exe", "C:\\Apps\\UP.EXE", "D:/tools/t.exe", "C:\\apps\\x.exe",
                  "C:\\dir.exe"});
    json::Value apps = {
        "\\\\?\\C:\\Apps\\x.exe",  // extended-length prefix dropped
        "C:\\Apps\\x.exe",         // the same text again
        "C:\\apps\\x.exe",         // another case: kept, compared exactly
        "C:\\Apps\\UP.EXE",        // extension in capitals
        "relative\\x.exe",         // not absolute
        "C:\\Apps\\x.dll",         // another extension
        "C:\\Apps\\.exe",          // only an extension
        "C:\\Apps\\missing.exe",   // no such file
    };
    auto r = parse_start(start({{"socks_port", 1080}, {"direct_apps", apps}}), fs.check());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->direct_apps,
              (std::vector<std::string>{"C:\\Apps\\UP.EXE", "C:\\Apps\\x.exe", "C:\\apps\\x.exe"}));
    // Only syntactically fitting local paths reach the file system, at most eight.
    EXPECT_EQ(fs.asked,
              (std::vector<std::string>{"C:\\Apps\\x.exe", "C:\\Apps\\x.exe", "C:\\apps\\x.exe",
                                        "C:\\Apps\\UP.EXE", "C:\\Apps\\missing.exe"}));
}

TEST(ParseStart, NetworkAndDevicePathsAreNeverLookedUp) {
    FakeFiles fs;
    json::Value apps = {"\\\\server\\share\\x.exe",
                        "\\\\?\\UNC\\server\\share\\x.exe",
                        "\\\\.\\pipe\\x.exe",
                        "\\\\?\\GLOBALROOT\\Device\\x.exe",
                        "//server/share/x.exe",
                        std::string("C:\\a.exe\0.exe", 13),
                        "C:x.exe"};
    auto r = parse_start(start({{"socks_port", 1080}, {"direct_apps", apps}}), fs.check());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->direct_apps.empty());
    EXPECT_TRUE(fs.asked.empty());
}

TEST(ParseStart, OnlyTheFirstEightProgramsCount) {
    FakeFiles fs({"C:\\good.exe"});
    json::Value apps = json::Value::array();
    for (int i = 0; i < 7; ++i) apps.push_back("C:\\missing" + std::to_string(i) + ".exe");
    apps.push_back(3);               // the eighth: counted, though not a text
    apps.push_back("C:\\good.exe");  // the ninth: never looked at
    auto r = parse_start(start({{"socks_port", 1080}, {"direct_apps", apps}}), fs.check());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->direct_apps.empty());
    EXPECT_EQ(fs.asked.size(), 7u);
}

TEST(ParseStart, KillSwitchOnlyWhenTrue) {
    struct Case {
        json::Value value;
        bool expected;
    } cases[] = {{true, true}, {false, false}, {"true", false}, {1, false}, {nullptr, false}};
    for (const auto& c : cases) {
        auto r = parse_start(start({{"socks_port", 1080}, {"kill_switch", c.value}}));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->kill_switch, c.expected) << c.value.dump();
    }
    EXPECT_FALSE(parse_start(start({{"socks_port", 1080}}))->kill_switch);
}

TEST(ParseStart, MembersThatAreNoArraysGiveEmptyLists) {
    auto r = parse_start(start({{"socks_port", 1080},
                                {"direct_domains", "example.com"},
                                {"direct_apps", {{"a", "C:\\x.exe"}}}}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->direct_domains.empty());
    EXPECT_TRUE(r->direct_apps.empty());
    EXPECT_EQ(r->socks_port, 1080);
}

}  // namespace
}  // namespace ombrel::service
