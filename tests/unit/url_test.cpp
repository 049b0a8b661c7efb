#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/sandbox.h"
#include "url/url.h"

namespace ombrel::url {
namespace {

// Every case of tests/fixtures/url/urls.json, which Node's URL produced (see oracle.js
// there): hosts of every kind (IDN, IPv4 and IPv6 forms, percent-encoding, invalid xn--
// labels, bidi and joiner rules) and URLs (scheme, credentials, ports, paths).
TEST(Url, MatchesTheOracleTable) {
    std::ifstream file(test::fixtures_dir() / "url" / "urls.json", std::ios::binary);
    ASSERT_TRUE(file) << "urls.json is missing";
    std::stringstream text;
    text << file.rdbuf();
    auto cases = nlohmann::json::parse(text.str());
    ASSERT_GT(cases.size(), 0u);
    for (const auto& c : cases) {
        const std::string input = c["input"];
        auto url = parse_url(input);
        if (c.contains("failure")) {
            EXPECT_FALSE(url.ok()) << input << " gave " << (url ? url->href() : "");
            continue;
        }
        if (!url.ok()) {
            ADD_FAILURE() << input << " failed with " << url.error();
            continue;
        }
        EXPECT_EQ(url->href(), c["href"].get<std::string>()) << input;
        EXPECT_EQ(url->host.text, c["hostname"].get<std::string>()) << input;
        EXPECT_EQ(url->port ? std::to_string(*url->port) : "", c["port"].get<std::string>())
            << input;
        EXPECT_EQ(url->pathname(), c["pathname"].get<std::string>()) << input;
    }
}

TEST(Url, HostKindsAndValues) {
    auto v4 = parse_host("0x7f.1");
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(v4->kind, HostKind::Ipv4);
    EXPECT_EQ(v4->ipv4, 0x7F000001u);

    auto v6 = parse_host("[2001:db8::ffff:1.2.3.4]");
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(v6->kind, HostKind::Ipv6);
    EXPECT_EQ(v6->ipv6,
              (std::array<std::uint16_t, 8>{0x2001, 0xdb8, 0, 0, 0, 0xffff, 0x102, 0x304}));
    EXPECT_EQ(v6->text, "[2001:db8::ffff:102:304]");

    auto name = parse_host(
        "B\xC3\xBC"
        "cher.Example");
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(name->kind, HostKind::Domain);
    EXPECT_EQ(name->text, "xn--bcher-kva.example");
}

// Where the parser deliberately differs from what Node's URL shows.
TEST(Url, CasesOutsideTheOracle) {
    // Only special schemes other than file are parsed; Node accepts these.
    for (const char* input : {"foo://example.com/", "file:///etc/passwd", "mailto:a@example.com"}) {
        auto url = parse_url(input);
        ASSERT_FALSE(url.ok()) << input;
        EXPECT_EQ(url.error(), "unsupported-scheme");
    }
    // The current Standard percent-encodes "^" in paths; the Node of this machine predates it.
    auto caret = parse_url("https://example.com/a^b");
    ASSERT_TRUE(caret.ok());
    EXPECT_EQ(caret->pathname(), "/a%5Eb");
    // Ill-formed UTF-8 fails rather than turning into U+FFFD.
    EXPECT_FALSE(parse_url("https://example.com/\xFF").ok());
}

TEST(Url, ErrorsNameTheFailureNotTheInput) {
    struct Case {
        const char* input;
        const char* error;
    } cases[] = {
        {"https://secret-token@/", "host-missing"},
        {"https://secret.example:99999/", "port-out-of-range"},
        {"https://secret.example:7z/", "port-invalid"},
        {"https://[::1/", "IPv6-unclosed"},
        {"https://secret\xE2\x80\x8C"
         "x.example/",
         "domain-to-ASCII"},
        {"https://secret%25.example/", "domain-invalid-code-point"},
        {"https://1.2.3.4.5/", "IPv4-too-many-parts"},
        {"secret", "missing-scheme-non-relative-URL"},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_FALSE(url.ok()) << c.input;
        EXPECT_EQ(url.error(), c.error) << c.input;
    }
}

}  // namespace
}  // namespace ombrel::url
