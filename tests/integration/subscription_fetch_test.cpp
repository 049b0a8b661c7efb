// Downloads against a loopback HTTPS provider whose certificate comes from a test authority.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include "ombrel/platform/clock.h"
#include "subscription/fetch.h"
#include "support/async.h"
#include "support/loopback_tls.h"
#include "support/sandbox.h"
#include "support/socks5_server.h"

namespace ombrel::subscription {
namespace {

using namespace store;

using namespace std::chrono_literals;
using test::ReceivedRequest;
using test::ScriptedResponse;

// The three device fields come back unchanged as the x-hwid, x-ver-os and x-device-model request
// headers checked in the first test.
const DeviceInfo kDevice{"0123456789abcdef0123456789abcdef", "10.0.22631", "DESKTOP-TEST"};
// A fixed clock reading in seconds; the fetch stamps the subscription's updated_at from it, so the
// test can compare against this exact value.
constexpr std::int64_t kNow = 1700000500;

// Reads a fixture file whole and in binary. A missing file gives an empty string rather than an
// exception, so it surfaces as a wrong fetch outcome.
std::string fixture(const std::string& name) {
    auto path = test::fixtures_dir() / "subscriptions" / name;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SubscriptionFetch : public testing::Test {
  protected:
    // The test clock is set before any fetch runs and cleared in the destructor, so tests that run
    // later see the real clock again.
    SubscriptionFetch() {
        platform::set_test_clock([] { return platform::SystemTime(std::chrono::seconds(kNow)); });
    }
    ~SubscriptionFetch() override { platform::set_test_clock({}); }

    // The exchange's time limit: generous where the outcome is not a time-out, so that a busy
    // machine changes no outcome (a body of 32 MiB over loopback TLS takes seconds); short
    // where it is, yet long enough for the head to come first.
    static constexpr std::chrono::milliseconds kLimit = 60s, kShortLimit = 3s;

    // The default ca_pem text is a marker that selects the test authority's certificate. Any other
    // value, including the empty string used for the untrusted case, passes through unchanged. The
    // io.run deadline is the fetch limit plus 10 s, so the fetch's own limit always ends first:
    // kShortLimit 3 s gives 13 s.
    SubResult<Subscription> fetch(std::string link, std::optional<std::uint16_t> port = {},
                                  std::string ca_pem = "use the test authority",
                                  std::chrono::milliseconds limit = kLimit) {
        FetchSettings settings{limit, limit,
                               ca_pem == "use the test authority" ? pki.ca_pem : ca_pem};
        return io.run([&]() { return fetch_subscription(link, kDevice, port, settings); },
                      limit + 10s);
    }

    // A success yields "(no error)", so an EXPECT_EQ on error text prints a readable mismatch when
    // a fetch wrongly succeeds.
    static std::string error_text(const SubResult<Subscription>& result) {
        return result ? "(no error)" : sub_error_text(result.error());
    }

    // Members are built in declaration order, so the sandbox exists before the authority is made
    // inside it, and io, declared last, is torn down first.
    test::Sandbox sandbox;
    test::TestPki pki = test::TestPki::make(sandbox);
    test::IoThreads io;
};

TEST_F(SubscriptionFetch, DownloadsWithDeviceHeadersAndReadsTheAccount) {
    test::LoopbackTlsServer server(pki, [](const ReceivedRequest&) {
        return ScriptedResponse{.headers = {{"Content-Type", "application/json"},
                                            {"profile-title", "base64:0JzQvtC5IFZQTiDwn5qA"},
                                            {"Subscription-Userinfo",
                                             "upload=1; download=2; total=3; expire=1700086400"},
                                            {"profile-update-interval", "6"},
                                            {"support-url", "https://t.me/support"},
                                            {"profile-web-page-url", "https://panel.example/u"},
                                            {"announce", "Maintenance tonight"}},
                                .body = fixture("two-servers.json")};
    });
    const std::string base = server.url("/sub/secret-token");

    // Surrounding spaces and a trailing "/json/" are trimmed off the link. The stored url is then
    // base, and "/json" is added back only on the wire: the target becomes
    // "/sub/secret-token/json".
    auto result = fetch("  " + base + "/json/ ");
    ASSERT_TRUE(result.ok()) << error_text(result);
    const auto& sub = result.value();
    EXPECT_EQ(sub.url, base);
    EXPECT_EQ(sub.info.title, "\xD0\x9C\xD0\xBE\xD0\xB9 VPN \xF0\x9F\x9A\x80");
    EXPECT_EQ(sub.info.upload, 1u);
    EXPECT_EQ(sub.info.download, 2u);
    EXPECT_EQ(sub.info.total, 3u);
    EXPECT_EQ(sub.info.expire, 1700086400);
    EXPECT_EQ(sub.info.update_interval_h, 6u);
    EXPECT_EQ(sub.info.support_url, "https://t.me/support");
    EXPECT_EQ(sub.info.web_page_url, "https://panel.example/u");
    EXPECT_EQ(sub.info.announce, "Maintenance tonight");
    // updated_at comes from the test clock set in the constructor, not from any response header.
    EXPECT_EQ(sub.info.updated_at, kNow);
    ASSERT_EQ(sub.servers.size(), 2u);
    EXPECT_EQ(sub.servers[0].name, "Frankfurt");
    EXPECT_EQ(sub.servers[1].exit_country, "RU");
    EXPECT_EQ(sub.servers[1].protocol, "WS");
    EXPECT_EQ(sub.panel_rules.size(), 2u);
    EXPECT_TRUE(sub.dns.has_value());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/sub/secret-token/json");
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("x-hwid"), kDevice.hwid);
    EXPECT_EQ(request.header("x-device-os"), "Windows");
    EXPECT_EQ(request.header("x-ver-os"), kDevice.os_version);
    EXPECT_EQ(request.header("x-device-model"), kDevice.device_name);
    // OMBREL_VERSION is spliced in by string-literal concatenation, so the expected agent follows
    // the build's version.
    EXPECT_EQ(request.header("user-agent"), "Ombrel/" OMBREL_VERSION " (Windows)");
}

TEST_F(SubscriptionFetch, ProviderAnswersBecomeTheirErrors) {
    // Two header names are recognised. This lower-case one is sent with a 403, and
    // X-HWID-Max-Reached with a 200. The values "TRUE" and "true" count, while "1" falls back to
    // the plain status error.
    const std::string limit_header = "x-hwid-limit-reached";
    struct Case {
        const char* what;
        ScriptedResponse response;
        std::string error;
        std::chrono::milliseconds limit = kLimit;
    } cases[] = {
        {"device limit on a 403",
         {.status = 403, .headers = {{limit_header, "TRUE"}}},
         "device_limit"},
        {"device limit on a 200",
         {.headers = {{"X-HWID-Max-Reached", "true"}}, .body = "[]"},
         "device_limit"},
        {"device limit while the body trickles",
         {.status = 403,
          .headers = {{limit_header, "true"}},
          .body = std::string(100, 'x'),
          .trickle = 100ms},
         "device_limit",
         kShortLimit},
        {"a limit header that does not say true",
         {.status = 403, .headers = {{limit_header, "1"}}},
         "http:403"},
        {"not found", {.status = 404, .body = "no such user"}, "http:404"},
        {"no content", {.status = 204}, "http:204"},
        {"an error status with a huge body",
         {.status = 500, .body = std::string(40u << 20, 'e')},
         "http:500"},
        {"empty array", {.body = "[]"}, "empty"},
        {"no proxy outbound", {.body = fixture("no-proxy-outbound.json")}, "empty"},
        {"HTML instead of JSON",
         {.body = fixture("html-instead-of-json.txt")},
         "parse:expected value at line 1 column 1"},
        {"a JSON number", {.body = "42"}, "parse:unexpected body"},
        {"trickling body",
         {.body = std::string(100, ' '), .trickle = 100ms},
         "parse:timeout",
         kShortLimit},
        {"oversized body",
         {.body = std::string((32u << 20) + 1, ' ')},
         "parse:response body larger than 33554432 bytes"},
        {"no answer at all", {.stall = true}, "network:timeout", kShortLimit},
    };
    // Each case gets its own server on a fresh port, so no case sees another's requests. The
    // trickling cases pass kShortLimit: "device_limit" then shows that the head alone decides, and
    // the 40 MiB body under a 500 that the status wins before any size check. The oversized case
    // is one byte over 32 << 20, which is the 33554432 named in the error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The handler holds c by reference. That is sound because the server is destroyed at the
        // end of each iteration, while c is still alive.
        test::LoopbackTlsServer server(pki, [&](const ReceivedRequest&) { return c.response; });
        auto result = fetch(server.url("/sub/secret-token"), std::nullopt, "use the test authority",
                            c.limit);
        EXPECT_EQ(error_text(result), c.error);
    }
}

TEST_F(SubscriptionFetch, RequestGoesToTheLinkAsAUrlParserReadsIt) {
    test::LoopbackTlsServer server(pki, [](const ReceivedRequest&) {
        return ScriptedResponse{.body = fixture("single-object.json")};
    });
    // Cyrillic in the path, a tab inside, a query: "/json" follows the query text.
    const std::string link = server.url("/sub/\xD0\xBA\xD0\xBB\t\xD1\x8E\xD1\x87?u=1");
    auto result = fetch(link);
    ASSERT_TRUE(result.ok()) << error_text(result);
    EXPECT_EQ(result.value().url, link);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/sub/%D0%BA%D0%BB%D1%8E%D1%87?u=1/json");
}

TEST_F(SubscriptionFetch, OneObjectBodyIsOneConfiguration) {
    test::LoopbackTlsServer server(pki, [](const ReceivedRequest&) {
        return ScriptedResponse{.body = fixture("single-object.json")};
    });
    auto result = fetch(server.url("/s/a"));
    ASSERT_TRUE(result.ok()) << error_text(result);
    const auto& sub = result.value();
    ASSERT_EQ(sub.servers.size(), 1u);
    EXPECT_EQ(sub.servers[0].protocol, "Shadowsocks");
    EXPECT_EQ(sub.info.title, "Ombrel VPN");
    EXPECT_EQ(sub.info.update_interval_h, 12u);
}

TEST_F(SubscriptionFetch, UnusableLinksNeverReachTheNetwork) {
    test::LoopbackTlsServer server(pki);
    const std::string port = std::to_string(server.port());
    // Each link is refused: plain http, no path, a bare "/", a path of only "/json", blank text,
    // and non-URL text.
    for (std::string link :
         {std::string("http://localhost:") + port + "/sub/a", "https://localhost:" + port,
          "https://localhost:" + port + "/", "https://localhost:" + port + "/json",
          std::string("  "), std::string("not a link")}) {
        EXPECT_EQ(error_text(fetch(link)), "invalid_url") << link;
    }
    // Zero connections shows that every rejection happens before any socket is opened.
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(SubscriptionFetch, UnreachableOrUnprovenServersAreNetworkErrorsWithoutTheLink) {
    // The port is taken from a server that is destroyed at the end of the block, so connecting to
    // it is expected to be refused.
    std::uint16_t closed_port;
    {
        test::LoopbackTlsServer gone(pki);
        closed_port = gone.port();
    }
    test::LoopbackTlsServer server(pki, [](const ReceivedRequest&) {
        return ScriptedResponse{.body = fixture("single-object.json")};
    });
    struct Case {
        const char* what;
        std::string link, ca_pem, error;
    } cases[] = {
        {"refused", "https://localhost:" + std::to_string(closed_port) + "/sub/secret-token",
         pki.ca_pem, "network:connect"},
        // Certificate checks stay on: the system's store does not know the test authority.
        {"untrusted certificate", server.url("/sub/secret-token"), "", "network:connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = fetch(c.link, std::nullopt, c.ca_pem);
        EXPECT_EQ(error_text(result), c.error);
    }
    // No HTTP request arrives in either case, and neither error text carries the link.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SubscriptionFetch, RedirectsAreFollowedToHttpsOnly) {
    // Captured by reference and assigned only after the server exists, because the redirect target
    // needs the server's port. The handler reads it at request time.
    std::string location;
    test::LoopbackTlsServer server(pki, [&](const ReceivedRequest& r) {
        if (r.target == "/old/token/json")
            return ScriptedResponse{.status = 302, .headers = {{"Location", location}}};
        return ScriptedResponse{.body = fixture("single-object.json")};
    });
    location = server.url("/new/json");
    auto followed = fetch(server.url("/old/token"));
    ASSERT_TRUE(followed.ok()) << error_text(followed);
    // After a followed redirect, the subscription keeps the original link, not the Location
    // target.
    EXPECT_EQ(followed.value().url, server.url("/old/token"));

    // A redirect from https to plain http is refused. It yields a "network:" error whose text
    // leaves out the link's token.
    location = "http://localhost:" + std::to_string(server.port()) + "/new/json";
    auto refused = fetch(server.url("/old/token"));
    EXPECT_EQ(error_text(refused).rfind("network:", 0), 0u) << error_text(refused);
    EXPECT_EQ(error_text(refused).find("token"), std::string::npos) << error_text(refused);
}

TEST_F(SubscriptionFetch, WithAPortTheDownloadGoesThroughSocksWithTheNameUnresolved) {
    test::LoopbackTlsServer server(pki, [](const ReceivedRequest&) {
        return ScriptedResponse{.body = fixture("single-object.json")};
    });
    test::Socks5Server socks;
    auto result = fetch(server.url("/s/a"), socks.port());
    ASSERT_TRUE(result.ok()) << error_text(result);
    ASSERT_EQ(socks.connects().size(), 1u);
    // Address type 3 is SOCKS5's domain-name form. The proxy receives "localhost" unresolved, and
    // the client does no DNS lookup of its own.
    EXPECT_EQ(socks.connects()[0].address_type, 3u);
    EXPECT_EQ(socks.connects()[0].host, "localhost");
    EXPECT_EQ(socks.connects()[0].port, server.port());
}

}  // namespace
}  // namespace ombrel::subscription
