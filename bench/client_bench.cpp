// The client as a process: from its start until the page's first snapshot is answered over
// the transport (goal: at most 200 ms), its resident memory, the browser excluded, idle
// with a subscription of 1000 servers loaded (goal: at most 25 MB), and the page's calls
// sent together, as the page sends them when it starts and on every panel: the reply to the
// second of two, and to the third of three, each within twice the time of a call alone.
// Host, "--no-window".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "subscription/storage.h"
#include "support/client_process.h"
#include "support/core_dirs.h"
#include "support/loopback_server.h"
#include "support/sample_subscription.h"
#include "support/sandbox.h"

namespace ombrel {
namespace {

void BM_ClientStartToFirstSnapshot(benchmark::State& state) {
    for (auto _ : state) {
        test::Sandbox sandbox;
        auto start = std::chrono::steady_clock::now();
        test::ClientProcess client({sandbox / "home", {}, {}, {}, {}});
        auto snapshot = client.call("get_state");
        auto took = std::chrono::steady_clock::now() - start;
        if (!snapshot || !snapshot->ok) state.SkipWithError("no snapshot");
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
}
BENCHMARK(BM_ClientStartToFirstSnapshot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The resident set of a process, from /proc, in bytes.
double resident_bytes(std::uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
    return 0;
}

// A thousand VLESS servers as a provider would send them, all at a loopback port that hangs up
// on every connection: each probe fails at once (a refused port would have the core retry its
// dial for more than a second), so the start-up latency pass ends in seconds on any machine.
store::Subscription thousand_servers(std::uint16_t port) {
    auto sub = test::sample_subscription("https://panel.example/api/sub/0123456789abcdef");
    store::Server model = sub.servers[0];
    model.outbound = json::CompactValue({
        {"protocol", "vless"},
        {"settings",
         {{"vnext", json::Value::array({{{"address", "127.0.0.1"},
                                         {"port", port},
                                         {"users", json::Value::array({{{"encryption", "none"},
                                                                        {"flow", "xtls-rprx-vision"},
                                                                        {"id", "3f1c2a9e-8d4b-4c6f-9a1e-000000000001"}}})}}})}}},
        {"streamSettings",
         {{"network", "tcp"},
          {"realitySettings",
           {{"fingerprint", "chrome"},
            {"publicKey", "Xk9yZ2V0aGlzLWlzLWEtZmFrZS1wdWJsaWMta2V5LTQz"},
            {"serverName", "www.microsoft.com"},
            {"shortId", "6ba85179e30d4fc2"}}},
          {"security", "reality"}}},
        {"tag", "proxy"}});
    sub.servers.clear();
    for (int i = 0; i < 1000; ++i) {
        store::Server server = model;
        char id[13];
        std::snprintf(id, sizeof id, "%012x", 0x100000 + i);
        server.id = id;
        server.name = "Frankfurt " + std::to_string(i);
        server.remark = "🇩🇪 Frankfurt " + std::to_string(i);
        sub.servers.push_back(std::move(server));
    }
    return sub;
}

void BM_ClientIdleMemoryWith1000Servers(benchmark::State& state) {
    for (auto _ : state) {
        test::Sandbox sandbox;
        auto home = sandbox / "home";
        test::LoopbackServer hangs_up(
            [](boost::asio::ip::tcp::socket) -> boost::asio::awaitable<void> { co_return; });
        {
            // The stored subscription, protected with the key the client will find.
            test::ScopedEnv data_home("XDG_DATA_HOME", (home / "data").string());
            std::filesystem::create_directories(home / "data" / "app.ombrel.client");
            subscription::save_subscription(home / "data" / "app.ombrel.client",
                                            thousand_servers(hangs_up.port()));
        }
        // The client's program folder with its core among the resources, as an installed
        // client has it: without a core the pass probes nothing, and no server gets a result.
        test::shim_core_dir(sandbox, "app/xray");
        test::ClientProcess client({home, sandbox / "app", {}, {}, {}});
        auto snapshot = client.call("get_state");
        if (!snapshot || !snapshot->ok || snapshot->value["sub"]["servers"].size() != 1000) {
            state.SkipWithError("the subscription was not loaded");
            break;
        }
        // Idle: the start-up latency pass has given every server a result and ended, and
        // nothing has happened since for longer than the HTTP client keeps its TLS caches.
        bool pass_over = false;
        std::size_t measured = 0;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
             !pass_over && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            auto now = client.call("get_state");
            if (!now || !now->ok) break;
            measured = now->value["pings"].size();
            pass_over = measured == 1000 && now->value["pinging"] == false;
        }
        if (!pass_over) {
            // How far it came tells a pass that never probed (its probe core did not start
            // or did not listen) from one that a busy machine slowed down.
            const std::string why = "the start-up latency pass did not end (" +
                                    std::to_string(measured) + " of 1000 servers measured)";
            state.SkipWithError(why.c_str());
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(15));
        state.counters["rss_MB"] = resident_bytes(client.pid()) / (1024.0 * 1024.0);
    }
}
BENCHMARK(BM_ClientIdleMemoryWith1000Servers)->Unit(benchmark::kMillisecond)->Iterations(1);

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Sends `count` get_state calls at once on the page's socket and waits for every reply; the
// time from the sending until the reply to the last of them, in ms. nullopt when a reply did
// not come.
std::optional<double> last_of_together(test::PageSocket& page, std::int64_t& next_id, int count) {
    auto start = std::chrono::steady_clock::now();
    std::int64_t first = next_id;
    for (int i = 0; i < count; ++i)
        page.send({{"id", next_id++}, {"op", "invoke"}, {"name", "get_state"}, {"args", json::Value::object()}});
    std::optional<double> last;
    for (int answered = 0; answered < count;) {
        auto message = page.receive(std::chrono::seconds(10));
        if (!message) return std::nullopt;
        if (!message->contains("id") || (*message)["id"].get<std::int64_t>() < first) continue;
        ++answered;
        if ((*message)["id"].get<std::int64_t>() == next_id - 1)
            last = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    return last;
}

void BM_PageCallsTogether(benchmark::State& state) {
    constexpr int kRounds = 60;
    for (auto _ : state) {
        test::Sandbox sandbox;
        test::ClientProcess client({sandbox / "home", {}, {}, {}, {}});
        // A page of its own beside the one the harness holds, as the window's page would be.
        test::PageSocket page(client.port(), test::page_headers(client.port(), client.cookie()));
        std::int64_t next_id = 1;
        for (int i = 0; i < 5; ++i) (void)last_of_together(page, next_id, 1);
        // Rounds alternate so that whatever the machine is doing meanwhile weighs on all three
        // alike; each round's ratios compare calls made within a few milliseconds.
        std::vector<double> alone_ms, second_of_two, third_of_three;
        for (int round = 0; round < kRounds; ++round) {
            auto alone = last_of_together(page, next_id, 1);
            auto two = last_of_together(page, next_id, 2);
            auto three = last_of_together(page, next_id, 3);
            if (!alone || !two || !three) {
                state.SkipWithError("a call was not answered");
                return;
            }
            alone_ms.push_back(*alone);
            second_of_two.push_back(*two / *alone);
            third_of_three.push_back(*three / *alone);
        }
        state.counters["alone_ms"] = median(alone_ms);
        state.counters["second_of_two_x_alone"] = median(second_of_two);
        state.counters["third_of_three_x_alone"] = median(third_of_three);
    }
}
BENCHMARK(BM_PageCallsTogether)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ombrel
