/*
 * Integration tests of HttpClient over TLS against a loopback server whose certificate comes from
 * a test authority. tls_client takes http_client's options for the given proxy port and 5 s, then
 * adds the authority's PEM; get wraps a URL in a request. The tests cover acceptance both directly
 * and through a SOCKS5 proxy, refusal of certificates that do not prove the server, and a redirect
 * whose result keeps only the final response's headers.
 */
#include <gtest/gtest.h>

#include "http/http_client.h"
#include "support/loopback_tls.h"
#include "support/socks5_server.h"

namespace ombrel::http {
namespace {

using namespace std::chrono_literals;
using test::ReceivedRequest;
using test::ScriptedResponse;

HttpClient tls_client(std::optional<std::uint16_t> port, std::string ca_pem) {
    HttpClientOptions options = http_client(port, 5s).options();
    options.ca_pem = std::move(ca_pem);
    return HttpClient(std::move(options));
}

HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

class HttpTls : public testing::Test {
  protected:
    test::Sandbox sandbox;
    // Each test gets its own authority, made inside its own sandbox.
    test::TestPki pki = test::TestPki::make(sandbox);
};

TEST_F(HttpTls, TrustedAuthorityIsAcceptedDirectAndThroughSocks) {
    test::LoopbackTlsServer server(pki);
    test::Socks5Server socks;
    for (bool through_socks : {false, true}) {
        SCOPED_TRACE(through_socks ? "socks" : "direct");
        auto client =
            tls_client(through_socks ? std::optional(socks.port()) : std::nullopt, pki.ca_pem);
        auto result = client.get(get(server.url("/secure")));
        ASSERT_TRUE(result.ok()) << result.error().text;
        EXPECT_EQ(result->status, 200u);
        EXPECT_EQ(result->body, "ok");
        EXPECT_EQ(server.requests().back().header("user-agent"), "Ombrel/0.2.11 (Windows)");
    }
    // Only the second pass uses the proxy, so exactly one CONNECT is expected. Address type 3 is
    // SOCKS5's domain-name form, so the host name reaches the proxy unresolved.
    ASSERT_EQ(socks.connects().size(), 1u);
    EXPECT_EQ(socks.connects()[0].host, "localhost");
    EXPECT_EQ(socks.connects()[0].address_type, 3u);
}

TEST_F(HttpTls, CertificatesThatDoNotProveTheServerAreRefused) {
    test::Sandbox other_sandbox;
    const auto other = test::TestPki::make(other_sandbox);
    test::LoopbackTlsServer server(pki);
    // The same server reached by IP address instead of by the name its certificate holds.
    const std::string by_address = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    struct Case {
        const char* what;
        std::string ca_pem;
        std::string url;
    } cases[] = {
        {"the system's store does not know the test authority", "", server.url()},
        {"another authority", other.ca_pem, server.url()},
        {"the certificate is for another name", pki.ca_pem, by_address},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = tls_client(std::nullopt, c.ca_pem).get(get(c.url));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, HttpErrorKind::connect) << result.error().text;
    }
    // Each refusal must come during the handshake, before any request reaches the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTls, HttpsRedirectIsFollowedAndOnlyTheFinalHeadIsKept) {
    // Captured by reference and filled only once the server exists, because the URL needs the
    // server's port.
    std::string target;
    test::LoopbackTlsServer server(pki, [&](const ReceivedRequest& r) {
        if (r.target == "/old")
            return ScriptedResponse{.status = 301,
                                    .headers = {{"Location", target}, {"X-Old", "1"}}};
        return ScriptedResponse{.headers = {{"X-New", "2"}}, .body = "moved here"};
    });
    target = server.url("/new");
    HttpRequest request = get(server.url("/old"));
    request.follow_redirects = true;
    auto result = tls_client(std::nullopt, pki.ca_pem).get(request);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(result->status, 200u);
    EXPECT_EQ(result->body, "moved here");
    EXPECT_EQ(result->header("x-new"), "2");
    // The header of the 301 must not leak into the final result.
    EXPECT_EQ(result->header("x-old"), std::nullopt);
}

}  // namespace
}  // namespace ombrel::http
