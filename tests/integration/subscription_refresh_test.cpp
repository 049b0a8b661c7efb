// Refreshing the stored subscription against a loopback HTTPS provider: the retry through the
// connection core's SOCKS port, what a refresh changes, and the ten-minute loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "engine/health.h"
#include "engine/persist.h"
#include "engine/subscription_refresh.h"
#include "ombrel/common/channels.h"
#include "ombrel/platform/clock.h"
#include "ombrel/platform/files.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/process.h"
#include "state/state.h"
#include "store/log.h"
#include "subscription/response.h"
#include "subscription/server_list.h"
#include "subscription/storage.h"
#include "support/app_state.h"
#include "support/async.h"
#include "support/loopback_tls.h"
#include "support/sample_subscription.h"
#include "support/sandbox.h"
#include "support/socks5_server.h"

namespace ombrel::subscription {
namespace {

using namespace core;
using namespace state;
using namespace store;

using engine::persist_subscription;
using engine::RefreshLoopOptions;
using engine::subscription_refresh_loop;
using engine::update_subscription;

using namespace std::chrono_literals;
using test::ReceivedRequest;
using test::ScriptedResponse;

// updated_at that store() writes into every subscription it stores, so the interval tests count
// from a known start.
constexpr std::int64_t kStoredAt = 1700000000;
// Starting value of the fixture's clock, 500 seconds after kStoredAt; a refresh without a clock
// change stamps this value into updated_at.
constexpr std::int64_t kRefreshNow = 1700000500;

std::string two_servers() {
    // Read in binary and whole, so the body served by ok_response and the one parsed by
    // provider_ids are the same bytes.
    std::ifstream in(test::fixtures_dir() / "subscriptions" / "two-servers.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The ids the provider's two servers get.
std::vector<std::string> provider_ids() {
    // value() expects the fixture to parse; the tests use these ids as the keys a refresh keeps in
    // the probe history.
    auto configs = configs_from_body(two_servers()).value();
    auto list = servers_from_configs(configs);
    std::vector<std::string> ids;
    for (const auto& s : list.value().servers) ids.push_back(s.id);
    return ids;
}

// A provider that answers from a script and counts the requests it gets.
struct Provider {
    // ++requests runs before script is called, so the script sees a 1-based count that includes
    // the current request: the first request gets 1.
    Provider(const test::TestPki& pki, std::function<ScriptedResponse(int)> script)
        : server(pki, [this, script](const ReceivedRequest&) { return script(++requests); }) {}
    // Declared before server, so the counter is initialized before the server can call the handler
    // that increments it.
    std::atomic<int> requests{0};
    test::LoopbackTlsServer server;
    // The path holds "secret-token", which the success test checks never appears in the log.
    std::string link() const { return server.url("/sub/secret-token"); }
};

// A missing file gives nullopt, so a before-and-after comparison also covers the file not
// existing.
std::optional<std::string> file_bytes(const std::filesystem::path& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

// Creates the directory and returns its path, so a member initializer can make the directory and
// keep its path in one step.
std::filesystem::path created(std::filesystem::path path) {
    std::filesystem::create_directories(path);
    return path;
}

ScriptedResponse ok_response() {
    // The interval header of 6 becomes update_interval_h 6 after a refresh; the loop test relies
    // on this six-hour interval.
    return ScriptedResponse{.headers = {{"profile-update-interval", "6"}}, .body = two_servers()};
}

class SubscriptionRefresh : public testing::Test {
  protected:
    SubscriptionRefresh() {
        // The test clock reads the atomic now on each call, so a test moves time by assigning now,
        // even while io threads are reading it.
        platform::set_test_clock(
            [this] { return platform::SystemTime(std::chrono::seconds(now)); });
    }
    // Cleared in the destructor body, which runs before the members are destroyed, so the clock
    // lambda can no longer read now once now is gone.
    ~SubscriptionRefresh() override { platform::set_test_clock({}); }

    std::shared_ptr<AppState> state() { return app.created.state; }

    void store(Subscription sub) {
        // Every stored subscription gets kStoredAt, whatever the sample held, and
        // persist_subscription then writes the file so it matches memory.
        sub.info.updated_at = kStoredAt;
        state()->with_lock([&](StateInner& inner) { inner.subscription = sub; });
        persist_subscription(*state());
    }
    std::optional<Subscription> stored() {
        return state()->with_lock([](StateInner& inner) { return inner.subscription; });
    }

    // A running process held as the connection core, with the given SOCKS port.
    void connect_core(std::uint16_t socks_port) {
        // fake_child with "sleep" keeps a live process as the core; only its SOCKS port is set,
        // since the refresh's retry goes through that port.
        platform::ProcessOptions options;
        options.program = test::fakes_dir() / platform::exe_name("fake_child");
        options.args = {"sleep"};
        auto process = platform::Process::spawn(options);
        ASSERT_TRUE(process) << process.error();
        CoreChild core(std::move(process).value());
        core.ports.socks_port = socks_port;
        state()->with_lock([&](StateInner& inner) { inner.core_child = std::move(core); });
    }

    Result<void> update() {
        // Runs the refresh on the io threads with default fetch settings; the 30s bound covers
        // even two stalled attempts.
        return io.run([this] { return update_subscription(state(), settings()); }, 30s);
    }

    FetchSettings settings(std::chrono::milliseconds timeout = 1500ms) const {
        // Both timeouts get the same value, and the test authority's certificate lets the loopback
        // provider's certificate be accepted; 1.5s keeps the stall cases short.
        return FetchSettings{timeout, timeout, pki.ca_pem};
    }

    std::vector<std::string> log_lines_with(const std::string& text) const {
        std::vector<std::string> found;
        // A substring match over the whole log ring, which grows across the cases of a single
        // test.
        for (const auto& line : app.created.state->log_ring->lines())
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }

    // Atomic because the test writes it while the refresh reads it on io threads.
    std::atomic<std::int64_t> now{kRefreshNow};
    test::Sandbox home;
    // Points the XDG data home into a sandbox for the lifetime of the fixture.
    test::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    test::Sandbox dir;
    // Needs dir, which is declared above it and so is constructed first.
    test::TestPki pki = test::TestPki::make(dir);
    const std::filesystem::path data = created(dir.path() / "data");
    // Built after data exists, since the declaration order puts created() first.
    test::TestApp app = test::make_test_app(data);
    test::IoThreads io;  // last: its tasks end before the state goes
};

TEST_F(SubscriptionRefresh, WithoutSubscriptionNothingHappens) {
    auto result = update();
    ASSERT_FALSE(result.ok());
    // Without a subscription the refresh fails with no_subscription and neither logs, nor
    // publishes, nor makes a request.
    EXPECT_EQ(result.error(), "no_subscription");
    EXPECT_TRUE(log_lines_with("subscription").empty());
    EXPECT_EQ(app.hooks->publications(), 0);
}

TEST_F(SubscriptionRefresh, SuccessReplacesSavesPublishesAndKeepsHistoryOfRemainingServers) {
    Provider provider(pki, [](int) { return ok_response(); });
    const auto ids = provider_ids();
    store(test::sample_subscription(provider.link()));
    state()->with_lock([&](StateInner& inner) {
        // ids[0] is one of the provider's servers, so its entry of 120 survives the refresh.
        engine::record_probe(inner.probe_history, ids[0], 120u);
        engine::record_probe(inner.probe_history, "0123456789ab", 80u);  // gone after the refresh
    });

    auto result = update();
    ASSERT_TRUE(result.ok()) << result.error();
    auto sub = stored();
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->url, provider.link());
    ASSERT_EQ(sub->servers.size(), 2u);
    // The refresh stamps the clock's value, kRefreshNow, not the kStoredAt that store() wrote.
    EXPECT_EQ(sub->info.updated_at, kRefreshNow);
    EXPECT_EQ(sub->info.update_interval_h, 6u);
    auto history = state()->with_lock([](StateInner& inner) { return inner.probe_history; });
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history.begin()->first, ids[0]);
    EXPECT_EQ(history.begin()->second, ProbeQueue{120u});
    // The saved file equals the subscription in memory, so the refresh persisted what it applied.
    EXPECT_EQ(load_subscription(data), sub);
    EXPECT_EQ(app.hooks->publications(), 1);
    EXPECT_EQ(log_lines_with("[app] subscription updated: 2 servers").size(), 1u);
    for (const auto& line : app.created.state->log_ring->lines())
        EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

TEST_F(SubscriptionRefresh, FailureIsLoggedAndReturnedAndChangesNothing) {
    // A plain 404 is reported as "http:404" and is not retried.
    Provider provider(pki, [](int) { return ScriptedResponse{.status = 404}; });
    store(test::sample_subscription(provider.link()));
    const auto before = stored();
    // Snapshot of the saved file, to show that a failed refresh does not rewrite it.
    const auto file_before = file_bytes(subscription_path(data));

    auto result = update();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "http:404");
    EXPECT_EQ(log_lines_with("[app] subscription update failed: http:404").size(), 1u);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(file_bytes(subscription_path(data)), file_before);
    EXPECT_EQ(app.hooks->publications(), 0);
}

TEST_F(SubscriptionRefresh, NetworkFailureIsRetriedOnceThroughTheRunningCore) {
    struct Case {
        const char* what;
        bool connected;
        std::function<ScriptedResponse(int)> script;
        // Empty means success; otherwise the exact error string that update() returns.
        std::string error;  // empty: success
        int requests;
        std::size_t socks_connects;
    } cases[] = {
        {"direct times out, the tunnel answers", true,
         [](int n) { return n == 1 ? ScriptedResponse{.stall = true} : ok_response(); }, "", 2, 1},
        {"both time out", true, [](int) { return ScriptedResponse{.stall = true}; },
         "network:timeout", 2, 1},
        {"an HTTP status is not retried", true, [](int) { return ScriptedResponse{.status = 503}; },
         "http:503", 1, 0},
        {"a device limit is not retried", true,
         [](int) {
             // A 403 with this header becomes device_limit instead of http:403, and like any HTTP
             // status it is not retried.
             return ScriptedResponse{.status = 403, .headers = {{"x-hwid-limit-reached", "true"}}};
         },
         "device_limit", 1, 0},
        {"without a core there is no second try", false,
         [](int) { return ScriptedResponse{.stall = true}; }, "network:timeout", 1, 0},
    };
    // Each case gets a new provider and SOCKS server but shares the fixture's state, so store()
    // replaces the subscription and the core is dropped at the end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Provider provider(pki, c.script);
        test::Socks5Server socks;
        store(test::sample_subscription(provider.link()));
        if (c.connected) connect_core(socks.port());
        // Failure lines add up across cases, so only the difference counts.
        const std::size_t failures_before = log_lines_with("subscription update failed").size();

        auto result = update();
        EXPECT_EQ(result.ok() ? "" : result.error(), c.error);
        EXPECT_EQ(provider.requests.load(), c.requests);
        auto connects = socks.connects();
        ASSERT_EQ(connects.size(), c.socks_connects);
        if (!connects.empty()) {
            // The tunnel is asked for host "localhost" and the provider's own port, so the retry
            // goes to the same server.
            EXPECT_EQ(connects[0].host, "localhost");
            EXPECT_EQ(connects[0].port, provider.server.port());
        }
        // One log line per refresh, after the retry.
        EXPECT_EQ(log_lines_with("subscription update failed").size() - failures_before,
                  c.error.empty() ? 0u : 1u);
        // Drops the core so that the next case, such as the one without a core, starts without it.
        state()->with_lock([](StateInner& inner) { inner.core_child.reset(); });
    }
}

// A provider that holds its answer until the test lets it go.
struct HeldProvider {
    explicit HeldProvider(const test::TestPki& pki)
        : provider(pki, [this](int) {
              release.wait();
              return ok_response();
          }) {}
    // provider is declared last and so is destroyed first, but this body runs before that, so a
    // blocked handler is released before its server goes away.
    ~HeldProvider() { let_go(); }
    void let_go() {
        // set_value on a promise that is already satisfied throws std::future_error; call_once
        // lets both the test and the destructor call let_go.
        std::call_once(once, [this] { promise.set_value(); });
    }
    std::promise<void> promise;
    // Shared so that every blocked handler call can wait on it; it is initialized after promise
    // because of the declaration order.
    std::shared_future<void> release = promise.get_future().share();
    std::once_flag once;
    Provider provider;
};

TEST_F(SubscriptionRefresh, RemovalDuringADownloadIsNotUndone) {
    HeldProvider held(pki);
    store(test::sample_subscription(held.provider.link()));

    // 20s timeouts keep the held request from timing out while the test changes the state.
    auto running = io.spawn([this] { return update_subscription(state(), settings(20s)); });
    // Waits until the provider has the request, so the removal below happens during the download.
    ASSERT_TRUE(test::wait_for([&] { return held.provider.requests.load() == 1; }));
    // What the remove command does, while the download waits for its answer.
    state()->with_lock([](StateInner& inner) {
        inner.subscription.reset();
        inner.probe_history.clear();
    });
    // Persisting with no subscription removes the file, which the test later checks is still
    // absent.
    persist_subscription(*state());
    held.let_go();

    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    auto result = running.get();
    ASSERT_FALSE(result.ok());
    // When the download returns, the refresh finds no subscription and reports no_subscription
    // instead of restoring the old one.
    EXPECT_EQ(result.error(), "no_subscription");
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(subscription_path(data)));
    EXPECT_EQ(app.hooks->publications(), 0);
}

TEST_F(SubscriptionRefresh, ReplacementDuringADownloadStands) {
    HeldProvider held(pki);
    store(test::sample_subscription(held.provider.link()));

    auto running = io.spawn([this] { return update_subscription(state(), settings(20s)); });
    ASSERT_TRUE(test::wait_for([&] { return held.provider.requests.load() == 1; }));
    // What the add command does with another link.
    Subscription added = test::sample_subscription("https://other.example/sub/b");
    added.info.updated_at = kRefreshNow;
    state()->with_lock([&](StateInner& inner) { inner.subscription = added; });
    persist_subscription(*state());
    held.let_go();

    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    // The refresh reports success yet does not overwrite the subscription that replaced its own.
    EXPECT_TRUE(running.get().ok());
    EXPECT_EQ(stored(), added);
    EXPECT_EQ(load_subscription(data), added);
}

// The loop's wait, driven by the test: each wait records its length and ends when the test
// sends a tick.
struct Ticks {
    Ticks() {
        // Unbounded, so that sending a tick never blocks the test thread.
        auto [tx, rx] = make_unbounded_channel<int>();
        sender = std::move(tx);
        receiver = std::make_shared<UnboundedReceiver<int>>(std::move(rx));
    }
    struct Record {
        // Counts the calls to the loop's sleep; other_length records any wait that was not 600s.
        std::atomic<int> waits{0};
        std::atomic<bool> other_length{false};
    };
    // A tick of -1 ends the loop, so that no task is left waiting when the test ends.
    static boost::asio::awaitable<void> wait(std::shared_ptr<UnboundedReceiver<int>> receiver,
                                             std::shared_ptr<Record> record,
                                             std::chrono::seconds length) {
        // 600s is the loop's ten-minute period; any other length sets the flag that the tests
        // check.
        if (length != 600s) record->other_length = true;
        ++record->waits;
        auto tick = co_await receiver->receive();
        // A closed channel or a negative tick throws out of the sleep, which ends the loop
        // coroutine.
        if (!tick || *tick < 0) throw std::runtime_error("loop ended by the test");
    }
    UnboundedSender<int> sender;
    std::shared_ptr<UnboundedReceiver<int>> receiver;
    std::shared_ptr<Record> record = std::make_shared<Record>();
};

class SubscriptionRefreshLoop : public SubscriptionRefresh {
  protected:
    void start_loop() {
        RefreshLoopOptions options;
        options.check_expiry_notice = [this](AppState&) { ++expiry_checks; };
        // Captures the shared receiver and record by copy, so the sleep holds them for as long as
        // the loop keeps options.
        options.sleep = [receiver = ticks.receiver, record = ticks.record](auto length) {
            return Ticks::wait(receiver, record, length);
        };
        options.fetch = settings();
        // options is copied into the task, so the loop does not depend on this local.
        loop = io.spawn([this, options] { return subscription_refresh_loop(state(), options); });
    }
    // Lets one tick pass and waits until the loop has finished with it.
    void tick() {
        // A rise in expiry_checks marks the end of a round; the tests read request counts right
        // after tick on that basis.
        const int before = expiry_checks.load();
        ticks.sender.send(0);
        ASSERT_TRUE(test::wait_for([&] { return expiry_checks.load() == before + 1; }, 20s));
    }

    ~SubscriptionRefreshLoop() override {
        // A test that never called start_loop has no future to wait for.
        if (!loop.valid()) return;
        // Runs before the base destructor, so the loop ends before the io threads and the state
        // are torn down.
        ticks.sender.send(-1);
        EXPECT_EQ(loop.wait_for(20s), std::future_status::ready);
    }

    std::atomic<int> expiry_checks{0};
    Ticks ticks;
    std::future<void> loop;
};

TEST_F(SubscriptionRefreshLoop, WithoutSubscriptionEveryTickOnlyChecksTheExpiry) {
    start_loop();
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(expiry_checks.load(), 3);
    EXPECT_TRUE(log_lines_with("subscription").empty());
    // The loop sleeps before each round: sleep, round, repeated three times, then a fourth sleep
    // gives waits == 4.
    EXPECT_TRUE(test::wait_for([&] { return ticks.record->waits.load() == 4; }));
    EXPECT_FALSE(ticks.record->other_length.load());
}

TEST_F(SubscriptionRefreshLoop, RefreshesOnceTheIntervalHasPassed) {
    Provider provider(pki, [](int) { return ok_response(); });
    Subscription sub = test::sample_subscription(provider.link());
    sub.info.update_interval_h = 12;
    store(sub);
    start_loop();

    // One second short of the 12-hour interval, so the tick makes no request.
    now = kStoredAt + 12 * 3600 - 1;
    tick();
    EXPECT_EQ(provider.requests.load(), 0);

    // Exactly 12 hours after kStoredAt the refresh is due, and updated_at becomes this time.
    now = kStoredAt + 12 * 3600;
    tick();
    EXPECT_EQ(provider.requests.load(), 1);
    EXPECT_EQ(stored()->info.updated_at, kStoredAt + 12 * 3600);

    // The new subscription asks for six hours; its clock starts at the refresh.
    now = kStoredAt + 12 * 3600 + 6 * 3600 - 1;
    tick();
    EXPECT_EQ(provider.requests.load(), 1);
    EXPECT_EQ(expiry_checks.load(), 3);
}

TEST_F(SubscriptionRefreshLoop, FailingRefreshIsTriedAgainAtEveryTick) {
    Provider provider(pki, [](int) { return ScriptedResponse{.status = 500}; });
    store(test::sample_subscription(provider.link()));
    // 48 hours past kStoredAt, so every tick finds the refresh due; each failure leaves updated_at
    // at kStoredAt.
    now = kStoredAt + 48 * 3600;
    start_loop();
    tick();
    tick();
    EXPECT_EQ(provider.requests.load(), 2);
    EXPECT_EQ(stored()->info.updated_at, kStoredAt);
    EXPECT_EQ(log_lines_with("[app] subscription update failed: http:500").size(), 2u);
}

}  // namespace
}  // namespace ombrel::subscription
