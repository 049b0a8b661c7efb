/*
 * Tests HttpClient's blocking get and coroutine async_get against a LoopbackHttpServer and a
 * Socks5Server from the test support code. The fetch helper runs the same request down either
 * path, so most tests loop over both and expect identical outcomes. The tests cover user agent,
 * proxy use, time-outs, heads kept on failure, header order and validation, body limits,
 * redirects, connection reuse and cancellation. The final test checks that once wait_for_exchanges
 * returns, a pending completion stays queued on its own runtime until that runtime is polled
 * again.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "http/http_client.h"
#include "support/loopback_http.h"
#include "support/sandbox.h"
#include "support/socks5_server.h"

namespace ombrel::http {
namespace {

using namespace std::chrono_literals;
using test::LoopbackHttpServer;
using test::ReceivedRequest;
using test::ScriptedResponse;
using test::Socks5Server;

namespace asio = boost::asio;

// Runs a GET to completion on a runtime of its own, through the asynchronous path.
Result<HttpResponse, HttpError> async_get(const HttpClient& client, HttpRequest request) {
    // A fresh io_context per call keeps other work off this loop. run() returns once the detached
    // coroutine has ended and no work is left, so result has been filled when it is dereferenced
    // below.
    asio::io_context context;
    std::optional<Result<HttpResponse, HttpError>> result;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            result.emplace(co_await client.async_get(std::move(request), asio::use_awaitable));
        },
        asio::detached);
    context.run();
    return std::move(*result);
}

// Tests that loop over both values check that the blocking and asynchronous entry points agree on
// the same request.
enum class Path { blocking, async };

Result<HttpResponse, HttpError> fetch(const HttpClient& client, HttpRequest request, Path path) {
    // Dispatches to one of the two entry points so each test body is written once for both paths.
    return path == Path::blocking ? client.get(request) : async_get(client, std::move(request));
}

// Only the URL is set; every other field keeps the HttpRequest default, such as the 32 << 20 body
// limit checked further down.
HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

// Label used in SCOPED_TRACE so a failure names the path it came from.
const char* name(Path path) {
    return path == Path::blocking ? "blocking" : "async";
}

TEST(HttpClient, EveryRequestCarriesTheUserAgentDirectOrThroughSocks) {
    EXPECT_EQ(app_user_agent_text(), "Ombrel/" OMBREL_VERSION " (Windows)");
    LoopbackHttpServer server;
    Socks5Server socks;
    for (Path path : {Path::blocking, Path::async}) {
        for (bool through_socks : {false, true}) {
            SCOPED_TRACE(std::string(name(path)) + (through_socks ? " socks" : " direct"));
            auto client =
                http_client(through_socks ? std::optional(socks.port()) : std::nullopt, 5s);
            // One server serves all four combinations, so the count taken before each fetch
            // isolates the single request this pass adds.
            auto before = server.requests().size();
            auto result = fetch(client, get(server.url("/ua")), path);
            ASSERT_TRUE(result.ok()) << result.error().text;
            EXPECT_EQ(result->status, 200u);
            EXPECT_EQ(result->body, "ok");
            auto requests = server.requests();
            ASSERT_EQ(requests.size(), before + 1);
            // The caller never sets this header, so a match proves the client adds it on its own,
            // whether direct or proxied.
            EXPECT_EQ(requests.back().header("user-agent"), "Ombrel/0.2.11 (Windows)");
        }
    }
    // Only the two proxied passes, blocking and async, reach the proxy; the two direct passes add
    // no proxy connection.
    EXPECT_EQ(socks.connects().size(), 2u);
}

TEST(HttpClient, SocksProxyGetsTheHostNameToResolve) {
    LoopbackHttpServer server;
    Socks5Server socks;
    // Names under .invalid do not resolve through ordinary DNS, so success is only possible if the
    // client passes the name to the proxy rather than resolving it itself.
    socks.route("probe.ombrel.invalid");  // resolvable by the proxy only
    auto client = http_client(socks.port(), 5s);
    for (Path path : {Path::blocking, Path::async}) {
        SCOPED_TRACE(name(path));
        auto url = "http://probe.ombrel.invalid:" + std::to_string(server.port()) + "/check";
        auto result = fetch(client, get(url), path);
        ASSERT_TRUE(result.ok()) << result.error().text;
        EXPECT_EQ(result->body, "ok");
    }
    auto connects = socks.connects();
    ASSERT_EQ(connects.size(), 2u);
    for (const auto& c : connects) {
        // Address type 3 is the SOCKS5 domain-name form of CONNECT, so the name itself, not a
        // resolved address, reached the proxy.
        EXPECT_EQ(c.address_type, 3u);
        EXPECT_EQ(c.host, "probe.ombrel.invalid");
        EXPECT_EQ(c.port, server.port());
    }
    // The path of the URL arrives at the server unchanged through the proxy.
    EXPECT_EQ(server.requests().back().target, "/check");
}

TEST(HttpClient, ProxiesFromTheEnvironmentAreNeverUsed) {
    LoopbackHttpServer server;
    Socks5Server socks;
    // Every proxy variable names a loopback port with no listener, so a client that obeyed them
    // would fail to connect.
    const auto dead = std::to_string(test::unused_loopback_port());
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    for (const char* var :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.push_back(std::make_unique<test::ScopedEnv>(var, "socks5h://127.0.0.1:" + dead));
    // A no-proxy list must not send requests of a proxied client direct either.
    for (const char* var : {"no_proxy", "NO_PROXY"})
        env.push_back(std::make_unique<test::ScopedEnv>(var, "*"));

    // A client built without a proxy must go straight to the server in spite of the variables.
    auto direct = http_client(std::nullopt, 5s).get(get(server.url()));
    ASSERT_TRUE(direct.ok()) << direct.error().text;
    EXPECT_TRUE(socks.connects().empty());

    auto proxied = http_client(socks.port(), 5s).get(get(server.url()));
    ASSERT_TRUE(proxied.ok()) << proxied.error().text;
    EXPECT_EQ(socks.connects().size(), 1u);
    // Two server connections: the direct one and the one the proxy opened on the proxied client's
    // behalf.
    EXPECT_EQ(server.connections(), 2u);
}

TEST(HttpClient, RefusingSocksPortFailsTheRequestInsteadOfGoingDirect) {
    LoopbackHttpServer server;
    // No listener on this port, so the SOCKS handshake cannot even begin.
    auto client = http_client(test::unused_loopback_port(), 5s);
    for (Path path : {Path::blocking, Path::async}) {
        SCOPED_TRACE(name(path));
        auto result = fetch(client, get(server.url()), path);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, HttpErrorKind::connect) << result.error().text;
    }
    // Zero connections proves neither path fell back to contacting the server directly once the
    // proxy was refused.
    EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpClient, TimeOutBoundsTheWholeExchange) {
    struct Case {
        const char* what;
        ScriptedResponse response;
        std::chrono::milliseconds timeout;
    } cases[] = {
        {"late head", {.body = "x", .delay = 20s}, 300ms},
        {"no answer", {.stall = true}, 300ms},
        // Every byte comes well within the limit; only the total runs out.
        {"trickled body", {.body = std::string(400, 'b'), .trickle = 50ms}, 600ms},
        // Zero would mean "no limit" to libcurl; it must still end the request.
        {"zero time-out", {.stall = true}, 0ms},
    };
    // Each case gets its own server that returns the case's scripted response. trickle sends the
    // body one byte per interval: 400 bytes at 50 ms each need about 20 s, far past the 600 ms
    // limit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackHttpServer server([&](const ReceivedRequest&) { return c.response; });
        auto result = http_client(std::nullopt, c.timeout).get(get(server.url()));
        ASSERT_FALSE(result.ok());
        // Every case, including the stalled server with a zero limit, must end with kind timeout
        // and never as success.
        EXPECT_EQ(result.error().kind, HttpErrorKind::timeout) << result.error().text;
    }
}

TEST(HttpClient, FailureAfterTheHeadKeepsTheHeadForTheCaller) {
    struct Case {
        const char* what;
        ScriptedResponse response;
        std::size_t max_body;
        HttpErrorKind kind;
        unsigned head_status;  // 0: no head expected
        // Only the time-out cases are about time: the others get a limit that a busy
        // machine's head never runs into, so they cannot end as a time-out without a head.
        std::chrono::milliseconds timeout;
    } cases[] = {
        {"trickled body",
         {.status = 403,
          .headers = {{"X-Limit", "a"}, {"X-Limit", "b"}},
          .body = std::string(400, 'b'),
          .trickle = 50ms},
         1000,
         HttpErrorKind::timeout,
         403,
         2s},
        {"body too large",
         {.headers = {{"X-Limit", "a"}, {"X-Limit", "b"}}, .body = "12345"},
         4,
         HttpErrorKind::too_large,
         200,
         5s},
        {"late head", {.body = "x", .delay = 20s}, 1000, HttpErrorKind::timeout, 0, 600ms},
    };
    // Both paths times three cases gives six runs, each with a fresh server.
    for (Path path : {Path::blocking, Path::async}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name(path)) + " " + c.what);
            LoopbackHttpServer server([&](const ReceivedRequest&) { return c.response; });
            HttpRequest request = get(server.url());
            // In the too-large case 4 bytes are allowed but the body "12345" has 5, so the limit
            // is crossed after a head with status 200 has already arrived.
            request.max_body = c.max_body;
            auto result = fetch(http_client(std::nullopt, c.timeout), request, path);
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().kind, c.kind) << result.error().text;
            // A head is present exactly when it arrived before the failure; the late-head case,
            // delayed 20 s against a 600 ms limit, has none.
            ASSERT_EQ(result.error().head.has_value(), c.head_status != 0);
            if (!c.head_status) continue;
            EXPECT_EQ(result.error().head->status, c.head_status);
            // The kept head carries no body bytes, only status and headers.
            EXPECT_EQ(result.error().head->body, "");
            std::vector<HttpHeader> limits;
            for (const auto& h : result.error().head->headers)
                if (h.first == "X-Limit") limits.push_back(h);
            // Both X-Limit headers survive in the order sent; keying headers by name would have
            // kept only one of them.
            EXPECT_EQ(limits, (std::vector<HttpHeader>{{"X-Limit", "a"}, {"X-Limit", "b"}}));
        }
    }
}

TEST(HttpClient, TimeOutAlsoHoldsThroughSocks) {
    LoopbackHttpServer server([](const ReceivedRequest&) {
        return ScriptedResponse{.body = std::string(400, 'b'), .trickle = 50ms};
    });
    Socks5Server socks;
    // Only the async path runs here. The 400 bytes, trickled at 50 ms each, need about 20 s
    // against 600 ms, so the limit must also hold on a proxied transfer.
    auto result = async_get(http_client(socks.port(), 600ms), get(server.url()));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, HttpErrorKind::timeout) << result.error().text;
}

TEST(HttpClient, ResponseOfAnyStatusKeepsEveryHeaderInOrder) {
    LoopbackHttpServer server([](const ReceivedRequest& r) {
        // /empty gets a bodiless 204; any other target gets the 503 below.
        if (r.target == "/empty") return ScriptedResponse{.status = 204};
        return ScriptedResponse{.status = 503,
                                .headers = {{"X-Hwid-Limit-Reached", "TRUE"},
                                            {"Set-Thing", "one"},
                                            {"set-thing", " two  "},
                                            {"Profile-Title", "base64:T21icmVs"}},
                                .body = "down"};
    });
    auto client = http_client(std::nullopt, 5s);
    for (Path path : {Path::blocking, Path::async}) {
        SCOPED_TRACE(name(path));
        auto result = fetch(client, get(server.url("/status")), path);
        // A 503 is still ok(): a status code is not an HttpError, only a failed exchange is.
        ASSERT_TRUE(result.ok()) << result.error().text;
        EXPECT_EQ(result->status, 503u);
        EXPECT_EQ(result->body, "down");
        // Order and the case of names are kept as sent. The value " two  " comes back trimmed to
        // "two", and the server's own Content-Length, 4 for "down", comes last.
        std::vector<HttpHeader> expected = {{"X-Hwid-Limit-Reached", "TRUE"},
                                            {"Set-Thing", "one"},
                                            {"set-thing", "two"},
                                            {"Profile-Title", "base64:T21icmVs"},
                                            {"Content-Length", "4"}};
        EXPECT_EQ(result->headers, expected);
        // Lookup ignores case and returns the first match, "one", not the later set-thing value.
        EXPECT_EQ(result->header("SET-THING"), "one");
        EXPECT_EQ(result->header("missing"), std::nullopt);

        auto empty = fetch(client, get(server.url("/empty")), path);
        ASSERT_TRUE(empty.ok()) << empty.error().text;
        EXPECT_EQ(empty->status, 204u);
        EXPECT_EQ(empty->body, "");
    }
}

TEST(HttpClient, RequestHeadersAreSentInOrderEmptyValuesIncluded) {
    LoopbackHttpServer server;
    HttpRequest request = get(server.url());
    // The caller's user-agent is the one the server reads back, in place of the client's default
    // text.
    request.headers = {{"Accept", "application/json"},
                       {"x-hwid", "abc123"},
                       {"x-device-model", ""},
                       {"user-agent", "Other/1"}};
    auto result = http_client(std::nullopt, 5s).get(request);
    ASSERT_TRUE(result.ok()) << result.error().text;
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.header("accept"), "application/json");
    EXPECT_EQ(seen.header("x-hwid"), "abc123");
    // An empty value is still sent; a missing header would not compare equal to an empty string.
    EXPECT_EQ(seen.header("x-device-model"), "");
    EXPECT_EQ(seen.header("user-agent"), "Other/1");
    std::vector<std::string> order;
    // Only the three caller headers are collected, so headers the client adds itself cannot
    // disturb the order check.
    for (const auto& [n, v] : seen.headers)
        if (n == "Accept" || n == "x-hwid" || n == "x-device-model") order.push_back(n);
    EXPECT_EQ(order, (std::vector<std::string>{"Accept", "x-hwid", "x-device-model"}));
}

TEST(HttpClient, HeaderThatCouldSplitTheRequestIsRefusedBeforeConnecting) {
    LoopbackHttpServer server;
    auto client = http_client(std::nullopt, 5s);
    // Each entry breaks the header syntax in one way: CR LF in the value, CR LF in the name, an
    // embedded NUL, an empty name, or a colon inside the name.
    const HttpHeader bad[] = {
        {"x-device-model", "pc\r\nx-injected: 1"},
        {"x-a\r\nx-b", "v"},
        {"x-nul", std::string("a\0b", 3)},
        {"", "v"},
        {"x:y", "v"},
    };
    for (Path path : {Path::blocking, Path::async}) {
        for (const auto& header : bad) {
            SCOPED_TRACE(std::string(name(path)) + " " + header.first);
            HttpRequest request = get(server.url());
            request.headers = {header};
            auto result = fetch(client, request, path);
            ASSERT_FALSE(result.ok());
            // setup is the kind for a request refused before any transfer starts.
            EXPECT_EQ(result.error().kind, HttpErrorKind::setup);
        }
    }
    // No connection for any of the ten attempts shows that validation happens before connecting.
    EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpClient, BodyLongerThanTheLimitFailsCleanly) {
    LoopbackHttpServer server(
        [](const ReceivedRequest&) { return ScriptedResponse{.body = std::string(100000, 'j')}; });
    auto client = http_client(std::nullopt, 5s);
    struct Case {
        std::size_t limit;
        bool ok;
    } cases[] = {{100000, true}, {99999, false}, {0, false}};
    for (Path path : {Path::blocking, Path::async}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name(path)) + " " + std::to_string(c.limit));
            HttpRequest request = get(server.url());
            request.max_body = c.limit;
            auto result = fetch(client, request, path);
            ASSERT_EQ(result.ok(), c.ok);
            if (c.ok)
                EXPECT_EQ(result->body.size(), 100000u);
            else
                EXPECT_EQ(result.error().kind, HttpErrorKind::too_large);
        }
    }
    // The default limit is 32 << 20, that is 33554432 bytes.
    EXPECT_EQ(HttpRequest{}.max_body, 32u << 20);
}

TEST(HttpClient, HeadOnlyEndsAtTheResponseHead) {
    // The body would take 20 s; the head alone comes at once.
    LoopbackHttpServer server([](const ReceivedRequest&) {
        // 200 bytes at 100 ms apiece need about 20 s, four times the 5 s limit, so success proves
        // the client stopped reading after the head.
        return ScriptedResponse{.status = 204, .body = std::string(200, 'z'), .trickle = 100ms};
    });
    auto client = http_client(std::nullopt, 5s);
    for (Path path : {Path::blocking, Path::async}) {
        SCOPED_TRACE(name(path));
        HttpRequest request = get(server.url());
        request.head_only = true;
        auto result = fetch(client, request, path);
        ASSERT_TRUE(result.ok()) << result.error().text;
        EXPECT_EQ(result->status, 204u);
        EXPECT_EQ(result->body, "");
        // A positive head_time shows the time to the head was recorded even though no body was
        // read.
        EXPECT_GT(result->head_time.count(), 0);
    }
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAskedAndOnlyToHttps) {
    std::string location;
    // location is captured by reference and filled after construction, because the target URL
    // needs the server's own port.
    LoopbackHttpServer server([&](const ReceivedRequest& r) {
        if (r.target == "/moved")
            return ScriptedResponse{.status = 302, .headers = {{"Location", location}}};
        return ScriptedResponse{.body = "target"};
    });
    location = server.url("/target");
    auto client = http_client(std::nullopt, 5s);

    // Without follow_redirects the 302 comes back as an ordinary response.
    auto kept = client.get(get(server.url("/moved")));
    ASSERT_TRUE(kept.ok()) << kept.error().text;
    EXPECT_EQ(kept->status, 302u);

    HttpRequest follow = get(server.url("/moved"));
    follow.follow_redirects = true;
    auto refused = client.get(follow);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, HttpErrorKind::transfer) << refused.error().text;
    EXPECT_EQ(server.requests().size(), 2u);  // the plain-http target was never asked
}

TEST(HttpClient, OnlyHttpAndHttpsAddressesAreFetched) {
    test::Sandbox sandbox;
    auto file = sandbox.write("secret.txt", "local file");
    // A file URL is refused with kind setup before anything is read.
    auto result = http_client(std::nullopt, 5s).get(get("file://" + file.generic_string()));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, HttpErrorKind::setup);
}

TEST(HttpClient, ConcurrentRequestsEachUseTheirOwnConnection) {
    LoopbackHttpServer server;
    Socks5Server socks;
    auto client = http_client(socks.port(), 10s);
    asio::io_context context;
    // A plain int is enough: all eight coroutines run on the single thread that calls
    // context.run().
    int answered = 0;
    for (int i = 0; i < 8; ++i) {
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                auto result = co_await client.async_get(get(server.url()), asio::use_awaitable);
                if (result.ok() && result->status == 200) ++answered;
            },
            asio::detached);
    }
    // Returns once all eight exchanges have completed.
    context.run();
    EXPECT_EQ(answered, 8);
    // Nor do requests one after the other, though the server keeps connections open.
    ASSERT_TRUE(async_get(client, get(server.url())).ok());
    ASSERT_TRUE(async_get(client, get(server.url())).ok());
    // Eight concurrent plus two sequential requests make ten connections at the server and ten
    // through the proxy, so no connection was reused.
    EXPECT_EQ(server.connections(), 10u);
    EXPECT_EQ(socks.connects().size(), 10u);
}

TEST(HttpClient, CancellingAnAsyncRequestEndsItAtOnce) {
    LoopbackHttpServer server(
        [](const ReceivedRequest&) { return ScriptedResponse{.stall = true}; });
    auto client = http_client(std::nullopt, 60s);  // far longer than the test may take
    asio::io_context context;
    asio::cancellation_signal signal;
    std::optional<Result<HttpResponse, HttpError>> result;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            result.emplace(co_await client.async_get(
                get(server.url()),
                asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable)));
        },
        asio::detached);
    // Waiting until the server has the request makes the cancellation hit an exchange in progress
    // rather than one not yet started.
    std::thread canceller([&] {
        test::wait_for([&] { return server.requests().size() == 1; });
        // emit is posted onto the context instead of called here, because an asio
        // cancellation_signal must be used from the thread running the operation.
        asio::post(context, [&] { signal.emit(asio::cancellation_type::terminal); });
    });
    // Without the cancellation, this would block until the 60 s limit.
    context.run();
    canceller.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().kind, HttpErrorKind::cancelled);
}

}  // namespace
}  // namespace ombrel::http

namespace ombrel::http {
namespace {

// A runtime's owner ending it while an exchange still runs: once wait_for_exchanges has
// returned, the exchange's completion is queued on that runtime and the client's thread holds
// nothing of it, so the runtime may go.
TEST(HttpClient, WaitingForExchangesLeavesTheirCompletionsWithTheirRuntime) {
    // The 300 ms delay keeps the exchange open while wait_for_exchanges is called.
    LoopbackHttpServer server(
        [](const ReceivedRequest&) { return ScriptedResponse{.delay = 300ms}; });
    auto client = http_client(std::nullopt, 10s);
    std::optional<Result<HttpResponse, HttpError>> result;
    asio::io_context context;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            result.emplace(co_await client.async_get(get(server.url()), asio::use_awaitable));
        },
        asio::detached);
    context.poll();  // starts the exchange, whose answer is 300 ms away
    ASSERT_TRUE(test::wait_for([&] { return server.requests().size() == 1; }));
    // Blocks until the client side is done with the exchange; its completion is then queued on
    // context but has not run.
    wait_for_exchanges();
    EXPECT_FALSE(result);  // nothing has run on the runtime meanwhile
    context.poll();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok());
}

}  // namespace
}  // namespace ombrel::http
