/*
 * Tests the connectivity probe, the IP-information lookup and the exit-information tasks against a
 * loopback HTTP server and a loopback SOCKS5 server. LoopbackOutside points the three outside
 * addresses (the connectivity check, the first IP-info service and the /json fallback) at one
 * loopback server, so each request is told apart by its path. Every task is run to completion with
 * run_to_end, and the test then checks the requests the servers saw, the SOCKS CONNECTs and the
 * shared state. The exit tasks write home and exit into StateInner under with_lock and publish
 * through the test app's hooks, and a generation counter in the state marks whether the connection
 * is still the one a lookup was made for.
 */
#include "net/probes.h"
#include "core/core_process.h"
#include "engine/exit_lookup.h"
#include "state/state.h"
#include "store/log.h"
#include "support/app_state.h"
#include "support/async.h"
#include "support/core_dirs.h"
#include "support/loopback_http.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"
#include "support/socks5_server.h"

namespace ombrel::net {
namespace {

using namespace core;
using namespace state;
using namespace store;

using engine::lookup_exit_after_connect;
using engine::refresh_exit_info;

using namespace std::chrono_literals;
using test::LoopbackHttpServer;
using test::ReceivedRequest;
using test::ScriptedResponse;
using test::Socks5Server;

// Points every outside address at one loopback server for the fixture's life.
class LoopbackOutside {
  public:
    // set_outside_addresses returns the previous set, which old_ keeps and the destructor puts
    // back, so each case's redirection ends with its scope.
    explicit LoopbackOutside(const LoopbackHttpServer& server)
        : old_(set_outside_addresses(
              {server.url("/generate_204"), server.url("/"), server.url("/json")})) {}
    ~LoopbackOutside() { set_outside_addresses(old_); }

  private:
    OutsideAddresses old_;
};

// The path of a request target, without its query.
std::string path_of(const ReceivedRequest& request) {
    // For example, "/?lang=en&fields=…" becomes "/", which is how the first service's requests are
    // matched.
    return request.target.substr(0, request.target.find('?'));
}

TEST(ProbeViaProxy, OnlyA2xxThroughTheSocksPortIsAnAnswer) {
    struct Case {
        const char* name;
        ScriptedResponse response;
        std::chrono::milliseconds timeout;
        bool answers;
    } cases[] = {
        {"204", {.status = 204}, 5s, true},
        {"200 with a body", {.status = 200, .body = "fine"}, 5s, true},
        {"301", {.status = 301, .headers = {{"Location", "/elsewhere"}}}, 5s, false},
        {"503", {.status = 503}, 5s, false},
        {"slower than the time-out", {.status = 204, .delay = 2s}, 300ms, false},
    };
    // Every case gets fresh servers, so the counts of CONNECTs and requests start from zero. The
    // 301 case still makes only one request, so redirects are not followed, and a 2-second delay
    // against a 300 ms time-out counts as no answer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server([&](const ReceivedRequest&) { return c.response; });
        LoopbackOutside outside(server);
        Socks5Server socks;
        auto latency = test::run_to_end([&] { return probe_via_proxy(socks.port(), c.timeout); });
        EXPECT_EQ(latency.has_value(), c.answers);
        if (latency) {
            EXPECT_LT(*latency, 5000u);
        }
        // It went through the SOCKS port, to the connectivity check's own path.
        ASSERT_EQ(socks.connects().size(), 1u);
        // The CONNECT aimed at the HTTP server's port shows the probe went through the proxy, not
        // directly.
        EXPECT_EQ(socks.connects()[0].port, server.port());
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].target, "/generate_204");
    }
}

TEST(ProbeViaProxy, NothingListeningIsNoAnswer) {
    LoopbackHttpServer server([](const ReceivedRequest&) { return ScriptedResponse{204}; });
    LoopbackOutside outside(server);
    // With no proxy listening, the probe gives up, and the HTTP server sees nothing, so the probe
    // never falls back to a direct request.
    EXPECT_EQ(test::run_to_end([&] { return probe_via_proxy(test::unused_loopback_port(), 5s); }),
              std::nullopt);
    EXPECT_TRUE(server.requests().empty());
}

// Only a boolean true in "success" counts: false, the string "true", a missing field, an array,
// HTML and an empty body all give nullopt. Fields of the wrong type are left empty instead of
// failing the reply, and an integer longitude 4 reads as 4.0.
TEST(IpInfoReplies, FirstServiceIsUsedOnlyOnSuccess) {
    struct Case {
        const char* body;
        std::optional<ExitInfo> want;
    } cases[] = {
        {R"({"success":true,"ip":"203.0.113.7","country_code":"NL","city":"Amsterdam",)"
         R"("latitude":52.37,"longitude":4})",
         ExitInfo{"203.0.113.7", "NL", "Amsterdam", 52.37, 4.0}},
        {R"({"success":true,"ip":7,"latitude":"52","city":null})", ExitInfo{}},
        {R"({"success":false,"ip":"203.0.113.7"})", std::nullopt},
        {R"({"success":"true","ip":"203.0.113.7"})", std::nullopt},
        {R"({"ip":"203.0.113.7"})", std::nullopt},
        {R"([true])", std::nullopt},
        {"<html>rate limited</html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(ip_info_from_reply(c.body), c.want);
    }
}

// Any JSON value is accepted, even an array, and only non-JSON gives nullopt. "loc" is split at
// the comma into latitude and longitude: "59.9" sets only the latitude, a third part is ignored,
// and " 59.9,30.3x" or an array sets neither. "country" fills country_code.
TEST(IpInfoReplies, FallbackTakesAnyJson) {
    struct Case {
        const char* body;
        std::optional<ExitInfo> want;
    } cases[] = {
        {R"({"ip":"198.51.100.2","country":"RU","city":"Saint Petersburg","loc":"59.9,30.3"})",
         ExitInfo{"198.51.100.2", "RU", "Saint Petersburg", 59.9, 30.3}},
        {R"({"ip":"198.51.100.2"})", ExitInfo{"198.51.100.2", "", "", 0, 0}},
        {R"({"loc":"north,east"})", ExitInfo{}},
        {R"({"loc":"59.9"})", ExitInfo{"", "", "", 59.9, 0}},
        {R"({"loc":"59.9,30.3,12"})", ExitInfo{"", "", "", 59.9, 30.3}},
        {R"({"loc":" 59.9,30.3x"})", ExitInfo{}},
        {R"({"loc":[59.9,30.3],"country_code":"RU"})", ExitInfo{}},
        {R"({"bogon":true})", ExitInfo{}},
        {R"([1,2])", ExitInfo{}},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(ip_info_from_fallback_reply(c.body), c.want);
    }
}

// The language passes through for "ru" and "en", while "" and "uk" are sent as "en". A success
// body is used even under status 500, and the fallback is asked only when the first body is not a
// success.
TEST(LookupIpInfo, AsksInTheLanguageAndFallsBackOnRefusal) {
    const std::string good_first =
        R"({"success":true,"ip":"203.0.113.7","country_code":"NL","city":"Amsterdam",)"
        R"("latitude":52.37,"longitude":4.9})";
    const std::string fallback = R"({"ip":"198.51.100.2","country":"DE","loc":"50.1,8.7"})";
    const ExitInfo from_first{"203.0.113.7", "NL", "Amsterdam", 52.37, 4.9};
    const ExitInfo from_fallback{"198.51.100.2", "DE", "", 50.1, 8.7};
    struct Case {
        const char* name;
        std::string lang;
        ScriptedResponse first;
        std::optional<ExitInfo> want;
        std::string query_lang;
        bool asks_fallback;
    } cases[] = {
        {"success in Russian", "ru", {.status = 200, .body = good_first}, from_first, "ru", false},
        {"any other setting asks in English",
         "",
         {.status = 200, .body = good_first},
         from_first,
         "en",
         false},
        {"a success body counts whatever the status",
         "uk",
         {.status = 500, .body = good_first},
         from_first,
         "en",
         false},
        {"refusal",
         "en",
         {.status = 200, .body = R"({"success":false})"},
         from_fallback,
         "en",
         true},
        {"rate-limit page", "ru", {.status = 429, .body = "slow down"}, from_fallback, "ru", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests are routed by path: /json gets the fallback body, and everything else gets the
        // case's scripted first reply.
        LoopbackHttpServer server([&](const ReceivedRequest& r) {
            return path_of(r) == "/json" ? ScriptedResponse{.status = 200, .body = fallback}
                                         : c.first;
        });
        LoopbackOutside outside(server);
        EXPECT_EQ(test::run_to_end([&] { return lookup_ip_info(c.lang, std::nullopt); }), c.want);
        auto requests = server.requests();
        // One request means the first service's answer was used; two mean the fallback was also
        // asked, and it always comes second.
        ASSERT_EQ(requests.size(), c.asks_fallback ? 2u : 1u);
        EXPECT_EQ(
            requests[0].target,
            "/?lang=" + c.query_lang + "&fields=success,ip,country_code,city,latitude,longitude");
        if (c.asks_fallback) {
            EXPECT_EQ(requests[1].target, "/json");
        }
    }
}

// The first service answers 404, so the fallback's "{}" gives an ExitInfo with every field empty;
// the two CONNECTs show that both services were reached through the proxy.
TEST(LookupIpInfo, GoesThroughTheSocksPortWhenGivenOne) {
    LoopbackHttpServer server([](const ReceivedRequest& r) {
        return path_of(r) == "/json" ? ScriptedResponse{.status = 200, .body = "{}"}
                                     : ScriptedResponse{.status = 404, .body = "gone"};
    });
    LoopbackOutside outside(server);
    Socks5Server socks;
    EXPECT_EQ(test::run_to_end([&] { return lookup_ip_info("en", socks.port()); }), ExitInfo{});
    EXPECT_EQ(socks.connects().size(), 2u);

    // Neither service reachable: none.
    EXPECT_EQ(test::run_to_end([&] { return lookup_ip_info("en", test::unused_loopback_port()); }),
              std::nullopt);
}

// A connection core stand-in whose SOCKS port is the given one.
CoreChild idle_core(const test::Sandbox& box, std::uint16_t socks_port) {
    // The core's socks_port is overwritten so that exit lookups made for this core go through the
    // test's Socks5Server.
    auto core = core::start_core(test::fake_core_dir(box, {{"listen", false}}), nullptr,
                                 std::make_shared<LogBuffer>(), "core");
    EXPECT_TRUE(core) << core.error();
    CoreChild child = std::move(core).value();
    child.ports.socks_port = socks_port;
    return child;
}

// The lookup after a connect with its four tries, at pauses too short to wait for.
const engine::ExitLookupOptions kQuickTries{.pauses = {1ms, 1ms, 1ms}};

// The first service's answer for `info`.
ScriptedResponse ip_info_reply(const ExitInfo& info) {
    // The body carries the same fields the first service's query names, with success set to true,
    // so the lookup takes it as an answer.
    json::Value body = {
        {"success", true},   {"ip", info.ip},        {"country_code", info.country_code},
        {"city", info.city}, {"latitude", info.lat}, {"longitude", info.lon}};
    return ScriptedResponse{.status = 200, .body = json::to_compact(body)};
}

// The steps share one state and check home, exit and the publication count, which grows across the
// steps: 1, 3, 4, 4, 5, 5.
TEST(ExitInfoTasks, HomeIsAlwaysStoredExitOnlyForTheSameConnection) {
    const ExitInfo home{"198.51.100.2", "RU", "Moscow", 55.7, 37.6};
    const ExitInfo exit{"203.0.113.7", "NL", "Amsterdam", 52.3, 4.9};
    test::Sandbox box;
    auto app = test::make_test_app(box.path());
    Socks5Server socks;
    std::atomic<bool> move_on{false};
    // The answer tells a direct request from one through the SOCKS port by how many CONNECTs
    // the SOCKS server has seen; the flag lets the connection change meanwhile.
    std::atomic<std::size_t> tunnelled{0};
    LoopbackHttpServer server([&](const ReceivedRequest&) {
        // A request counts as tunnelled when the SOCKS server has seen a new CONNECT since the
        // last request; it then gets the exit reply, and a direct request gets the home reply.
        bool through = socks.connects().size() > tunnelled;
        tunnelled = socks.connects().size();
        // Raising the generation while the tunnelled reply is being made leaves the lookup holding
        // a result for a connection that has since changed.
        if (through && move_on) app.state().with_lock([](StateInner& s) { ++s.generation; });
        return ip_info_reply(through ? exit : home);
    });
    LoopbackOutside outside(server);
    auto state = app.created.state;

    // No core: only the home address.
    test::run_to_end([&] { return refresh_exit_info(state); });
    // With no core child, only the direct home lookup runs, which gives one publication and no
    // exit.
    EXPECT_EQ(state->with_lock([](StateInner& s) { return s.home; }), home);
    EXPECT_EQ(state->with_lock([](StateInner& s) { return s.exit; }), std::nullopt);
    EXPECT_EQ(app.hooks->publications(), 1);

    // A core runs: both, each published.
    state->with_lock([&](StateInner& s) { s.core_child = idle_core(box, socks.port()); });
    test::run_to_end([&] { return refresh_exit_info(state); });
    EXPECT_EQ(state->with_lock([](StateInner& s) { return s.exit; }), exit);
    // The count is 3: the earlier 1, plus one for home and one for exit.
    EXPECT_EQ(app.hooks->publications(), 3);

    // The connection changes during the exit lookup: its result is dropped.
    state->with_lock([](StateInner& s) { s.exit.reset(); });
    move_on = true;
    test::run_to_end([&] { return refresh_exit_info(state); });
    EXPECT_EQ(state->with_lock([](StateInner& s) { return s.exit; }), std::nullopt);
    EXPECT_EQ(app.hooks->publications(), 4);  // the home address only
    move_on = false;

    // After a connect: stored under its own generation, dropped under an older one.
    auto generation = state->with_lock([](StateInner& s) { return s.generation; });
    // Generation - 1 is older than the current one, so the result is dropped without a
    // publication.
    test::run_to_end(
        [&] { return lookup_exit_after_connect(state, generation - 1, "en", socks.port()); });
    EXPECT_EQ(state->with_lock([](StateInner& s) { return s.exit; }), std::nullopt);
    EXPECT_EQ(app.hooks->publications(), 4);
    test::run_to_end(
        [&] { return lookup_exit_after_connect(state, generation, "en", socks.port()); });
    EXPECT_EQ(state->with_lock([](StateInner& s) { return s.exit; }), exit);
    EXPECT_EQ(app.hooks->publications(), 5);

    // A failed lookup changes nothing and publishes nothing.
    test::run_to_end([&] {
        // No proxy listens on this port, so every quick try fails, and the stored exit and the
        // count of 5 both stay as they were.
        return lookup_exit_after_connect(state, generation, "en", test::unused_loopback_port(),
                                         kQuickTries);
    });
    EXPECT_EQ(app.hooks->publications(), 5);
    state->with_lock([](StateInner& s) { s.core_child.reset(); });
}

// A lookup after a connect that gives no exit is tried again, each try and its store only
// while the connection is the one it was made for. Every failed try asks both services.
TEST(ExitInfoTasks, ALookupAfterAConnectTriesAgainWhileTheConnectionLasts) {
    // The lookup tries up to four times, and each failed try asks the first service and then the
    // fallback, which is why a try that fails costs two requests.
    const ExitInfo exit{"203.0.113.9", "NL", "Rotterdam", 51.9, 4.5};
    struct Case {
        const char* name;
        std::size_t failing;  // requests refused before the first service answers
        std::size_t end_at;   // the request during which the connection ends; 0: never
        std::size_t requests;
        bool stored;
    };
    // Traces: with 4 failures, tries one and two use requests 1–4, and request 5 answers in the
    // third. A lookup that is never answered makes 4×2=8 requests. If the connection ends at
    // request 1, the fallback (2) is still asked and no try follows. With end_at 3, request 3
    // answers, but the store is dropped.
    const Case cases[] = {
        {"answered at the third try", 4, 0, 5, true},
        {"never answered: four tries", 100, 0, 8, false},
        {"the connection ends during the first try", 100, 1, 2, false},
        {"the connection ends during the answering try", 2, 3, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Sandbox box;
        auto app = test::make_test_app(box.path());
        auto state = app.created.state;
        Socks5Server socks;
        std::atomic<std::size_t> asked{0};
        LoopbackHttpServer server([&](const ReceivedRequest&) {
            const std::size_t n = ++asked;
            // The generation rises before this request's reply is returned, so the lookup sees the
            // connection as ended once this request completes.
            if (n == c.end_at) state->with_lock([](StateInner& s) { ++s.generation; });
            if (n <= c.failing) return ScriptedResponse{.status = 503};
            return ip_info_reply(exit);
        });
        LoopbackOutside outside(server);
        const auto generation = state->with_lock([](StateInner& s) { return s.generation; });

        test::run_to_end([&] {
            return lookup_exit_after_connect(state, generation, "en", socks.port(), kQuickTries);
        });
        EXPECT_EQ(asked, c.requests);
        EXPECT_EQ(state->with_lock([](StateInner& s) { return s.exit; }),
                  c.stored ? std::optional(exit) : std::nullopt);
        // A publication follows only a stored exit, so a dropped or failed lookup publishes
        // nothing.
        EXPECT_EQ(app.hooks->publications(), c.stored ? 1 : 0);
    }
}

}  // namespace
}  // namespace ombrel::net
