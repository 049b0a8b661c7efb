// The client as a real process ("ombrel --no-window"), driven over its page transport as the
// page drives it: the first snapshot, a subscription from a loopback HTTPS provider with its
// progress events, a connect through a real core to a loopback server, the disconnect and
// the quit.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/core_process.h"
#include "ombrel/platform/tcp.h"
#include "net/system_proxy.h"
#include "ombrel/platform/registry.h"
#include "store/log.h"
#include "store/settings_file.h"
#include "support/client_process.h"
#include "support/core_dirs.h"
#include "support/loopback_server.h"
#include "support/loopback_tls.h"
#include "support/sandbox.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::pair<std::string, json::Value>>;

constexpr const char* kUser = "6f1c2b1e-3f0a-4d7e-9a55-0c8b3c1e2d4f";

// A VLESS server on loopback that sends everything out directly.
json::Value server_config(std::uint16_t port) {
    return {{"inbounds", json::Value::array({{{"listen", "127.0.0.1"},
                                              {"port", port},
                                              {"protocol", "vless"},
                                              {"settings",
                                               {{"clients", json::Value::array({{{"id", kUser}}})},
                                                {"decryption", "none"}}}}})},
            {"log", {{"loglevel", "warning"}}},
            {"outbounds", json::Value::array({{{"protocol", "freedom"}}})}};
}

// The provider's subscription: one complete configuration whose server is the one above.
std::string subscription_body(std::uint16_t port) {
    json::Value outbound = {
        {"protocol", "vless"},
        {"settings",
         {{"vnext", json::Value::array({{{"address", "127.0.0.1"},
                                         {"port", port},
                                         {"users", json::Value::array({{{"encryption", "none"}, {"id", kUser}}})}}})}}},
        {"streamSettings", {{"network", "tcp"}}},
        {"tag", "proxy"}};
    json::Value config = {{"remarks", "🇩🇪 Loopback"},
                          {"outbounds", json::Value::array({outbound, {{"protocol", "freedom"}, {"tag", "direct"}}})}};
    return json::to_compact(json::Value::array({config}));
}

std::vector<std::string> names(const Events& events) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) out.push_back(name);
    return out;
}

TEST(ClientProcess, AnswersThePageFromStartToQuit) {
    test::Sandbox sandbox;
    auto core_dir = test::shim_core_dir(sandbox, "server-core");
    auto ports = test::unused_loopback_ports(1);
    ASSERT_EQ(ports.size(), 1u);
    auto log = std::make_shared<store::LogBuffer>();
    auto server = core::start_core(core_dir, server_config(ports[0]), log, "server");
    ASSERT_TRUE(server) << server.error();
    ASSERT_TRUE(test::wait_for([&] { return platform::loopback_connects(ports[0], 1s); }));

    test::TestPki pki = test::TestPki::make(sandbox);
    test::LoopbackTlsServer provider(pki, [&](const test::ReceivedRequest&) {
        return test::ScriptedResponse{.headers = {{"Content-Type", "application/json"},
                                                  {"profile-update-interval", "12"}},
                                      .body = subscription_body(ports[0])};
    });
    test::LoopbackHttpServer outside([](const test::ReceivedRequest& request) {
        return test::ScriptedResponse{.status = request.target == "/generate_204" ? 204u : 404u};
    });
    sandbox.write("ca.pem", pki.ca_pem);
    // The client's program folder with its core among the resources.
    test::shim_core_dir(sandbox, "app/xray");

    test::ClientProcessOptions options;
    options.home = sandbox / "home";
    options.program_dir = sandbox / "app";
    options.env = {{"OMBREL_TEST_CA_FILE", (sandbox / "ca.pem").string()},
                   {"OMBREL_CONNECTIVITY_URL", outside.url("/generate_204")},
                   {"OMBREL_IP_INFO_URL", outside.url("/ip")},
                   {"OMBREL_IP_INFO_FALLBACK_URL", outside.url("/ip2")}};
    test::ClientProcess client(options);
    for (const char* event : {"state", "sub_step", "ping", "stats", "app-visibility"}) client.listen(event);

    // First start: no subscription, nothing connected.
    auto state = client.call("get_state");
    ASSERT_TRUE(state && state->ok);
    EXPECT_TRUE(state->value["sub"].is_null());
    EXPECT_EQ(state->value["conn"]["status"], "off");
    EXPECT_EQ(state->value["version"], "0.2.11");

    // The subscription: "fetch", then "servers", then a state, then the reply.
    auto added = client.call("add_subscription", {{"url", provider.url("/sub/secret-token")}});
    ASSERT_TRUE(added);
    ASSERT_TRUE(added->ok) << added->error();
    ASSERT_EQ(added->value["sub"]["servers"].size(), 1u);
    EXPECT_EQ(added->value["sub"]["servers"][0]["country"], "DE");
    auto seen = names(client.events());
    auto fetch = std::find(seen.begin(), seen.end(), "sub_step");
    ASSERT_NE(fetch, seen.end());
    EXPECT_EQ(client.events()[fetch - seen.begin()].second, "fetch");
    // Other work of the start (an address lookup ending) may publish a state in between.
    auto servers = std::find(fetch + 1, seen.end(), "sub_step");
    ASSERT_NE(servers, seen.end());
    EXPECT_EQ(client.events()[servers - seen.begin()].second, "servers");
    EXPECT_NE(std::find(servers + 1, seen.end(), "state"), seen.end());
    ASSERT_EQ(provider.requests().size(), 1u);

    // The latency pass that followed gives the server its ping.
    EXPECT_TRUE(client.wait_events([](const Events& events) {
        return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.first == "ping"; });
    }, 40s));

    // The whole link on request, the same link again, a pass on request, a setting.
    auto link = client.call("get_sub_url");
    ASSERT_TRUE(link && link->ok);
    EXPECT_EQ(link->value, provider.url("/sub/secret-token"));
    auto refreshed = client.call("refresh_subscription");
    ASSERT_TRUE(refreshed && refreshed->ok) << (refreshed ? refreshed->error() : "no reply");
    EXPECT_EQ(provider.requests().size(), 2u);
    auto pinged = client.call("ping_servers", json::Value::object(), 60s);
    ASSERT_TRUE(pinged && pinged->ok);
    EXPECT_TRUE(pinged->value.is_null());
    auto set = client.call("set_settings", {{"patch", {{"lang", "en"}}}});
    ASSERT_TRUE(set && set->ok) << (set ? set->error() : "no reply");
    EXPECT_EQ(set->value["settings"]["lang"], "en");
    auto reclaimed = client.call("reclaim_proxy");
    ASSERT_TRUE(reclaimed);
    EXPECT_EQ(reclaimed->error(), "not_connected");

    // Connect through the real core, then disconnect.
    auto connected = client.call("connect", {{"serverId", nullptr}, {"group", "*"}}, 60s);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(connected->ok) << connected->error();
    state = client.call("get_state");
    ASSERT_TRUE(state && state->ok);
    EXPECT_EQ(state->value["conn"]["status"], "on");
    EXPECT_EQ(state->value["conn"]["server_id"], added->value["sub"]["servers"][0]["id"]);

    auto disconnected = client.call("disconnect", json::Value::object(), 30s);
    ASSERT_TRUE(disconnected && disconnected->ok);
    state = client.call("get_state");
    ASSERT_TRUE(state && state->ok);
    EXPECT_EQ(state->value["conn"]["status"], "off");

    auto removed = client.call("remove_subscription", json::Value::object(), 30s);
    ASSERT_TRUE(removed && removed->ok);
    EXPECT_TRUE(removed->value["sub"].is_null());

    // The diagnostics end with the newest lines of the log and the summary.
    auto logs = client.call("get_logs");
    ASSERT_TRUE(logs && logs->ok);
    std::string all;
    for (const auto& line : logs->value) all += line.get<std::string>() + "\n";
    EXPECT_NE(all.find("[app] disconnected\n"), std::string::npos) << all;
    EXPECT_NE(all.find("\n--- diagnostics ---\nOmbrel 0.2.11 | mode proxy | kill switch false"), std::string::npos) << all;
    EXPECT_EQ(all.find("secret-token"), std::string::npos) << "the link is a secret";

    // Quitting ends the process at once, without waiting for its page connections: the
    // reply may be sent before the end or not at all, but never as a failure.
    auto quit = client.call("quit_app");
    if (quit) {
        EXPECT_TRUE(quit->ok) << quit->error();
    }
    EXPECT_EQ(client.wait_exit(20s), 0u);

    // What the exit left: the log's last line of ours, the settings without a backup.
    std::ifstream settings(sandbox / "home" / "data" / "app.ombrel.client" / "settings.json");
    std::string text((std::istreambuf_iterator<char>(settings)), {});
    EXPECT_NE(text.find("\"proxy_backup\": null"), std::string::npos) << text;
    std::ifstream log_file(sandbox / "home" / "data" / "app.ombrel.client" / "ombrel.log");
    std::string log_text((std::istreambuf_iterator<char>(log_file)), {});
    // (The start line of a first start reaches only the ring: the folder was not there yet.)
    EXPECT_NE(log_text.find("[app] subscription added: 1 servers"), std::string::npos);
    EXPECT_NE(log_text.find("[app] exit"), std::string::npos);
    EXPECT_EQ(log_text.find("secret-token"), std::string::npos) << "the link is a secret";
}

}  // namespace
}  // namespace ombrel

namespace ombrel {
namespace {

// A client killed while connected in proxy mode left our proxy in the system and the user's
// in its settings: the next start gives the user's back and says so; the settings lose the
// backup.
TEST(ClientProcess, StartsByGivingBackTheProxyAKilledRunLeft) {
    test::Sandbox sandbox;
    auto home = sandbox / "home";
    auto data_dir = home / "data" / "app.ombrel.client";
    std::filesystem::create_directories(data_dir);
    store::Settings settings = store::default_settings();
    settings.proxy_backup = store::ProxyBackup{1, "10.1.1.1:8080", "<local>", std::nullopt, {}};
    store::save_settings(data_dir, settings);
    {
        test::ScopedEnv registry("OMBREL_REGISTRY_DIR", (home / "registry").string());
        auto key = platform::RegKey::create(platform::RegRoot::CurrentUser, net::kInternetSettingsKey);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->set("ProxyEnable", platform::reg_dword(1)));
        ASSERT_TRUE(key->set("ProxyServer", platform::reg_string("127.0.0.1:17809")));
    }

    test::ClientProcess client({home, {}, {}, {}, {}});
    auto logs = client.call("get_logs");
    ASSERT_TRUE(logs && logs->ok);
    std::string all;
    for (const auto& line : logs->value) all += line.get<std::string>() + "\n";
    EXPECT_NE(all.find("[app] recovered after an unexpected exit, system proxy: previous proxy restored"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("system proxy: 10.1.1.1:8080\n"), std::string::npos) << all;
    EXPECT_FALSE(store::load_settings(data_dir).proxy_backup);
}

}  // namespace
}  // namespace ombrel
