// Updates as the application drives them, against a loopback HTTPS feed of a test authority
// and keys made by minisign at test time: what a check stores, publishes and announces, the
// endpoint override, and the installation with its progress events, its failures and the
// hook before the installer.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app/updates.h"
#include "ombrel/common/base64.h"
#include "support/app_harness.h"
#include "support/asio_run.h"
#include "support/update_feed.h"
#include "update/updater.h"

namespace ombrel::app {
namespace {

using namespace std::chrono_literals;
using test::ScriptedResponse;

class AppUpdates : public testing::Test {
  protected:
    test::Sandbox sandbox;
    test::UpdateFeed updates{sandbox};
    // Members are built in declaration order, so the sandbox and feed exist before this reads the
    // feed's URL; moving this line above them would use an unbuilt feed.
    test::ScopedEnv endpoint{"OMBREL_UPDATE_URL", updates.url(test::UpdateFeed::kFeedPath)};
    std::mutex exits_mutex;
    std::vector<int> ended;

    // Before each test, points the updater at the feed: it trusts the feed's signing key and test
    // authority, downloads into the sandbox and gives up on a download after one second without
    // data.
    void SetUp() override {
        UpdaterTestSeams seams;
        seams.pubkey = base64_encode(updates.signer().public_key_file());
        seams.ca_pem = updates.pki().ca_pem;
        seams.download_dir = sandbox.path();
        seams.stall_timeout = 1s;
        // Records each exit code under the mutex instead of ending the process, so a test can
        // assert how often, and with what code, the program would have ended.
        seams.end_program = [this](int code) {
            std::lock_guard lock(exits_mutex);
            ended.push_back(code);
        };
        set_updater_test_seams(seams);
    }
    // Removes the seams after each test so no test inherits another's key, folder or exit hook.
    void TearDown() override { set_updater_test_seams(std::nullopt); }

    std::string package() const { return updates.package(); }
    // Publishes the version with its notes, or JSON null when notes is nullopt, and a signature
    // over the package bound to "version:" plus the version; the package itself is served with
    // status 200.
    void offer(const std::string& version, std::optional<std::string> notes = "Faster") {
        updates.offer(version, notes ? json::Value(*notes) : json::Value(nullptr),
                      updates.signer().sign(package(), "version:" + version), {200, {}, package()});
    }
    void serve_package(ScriptedResponse response) { updates.serve_package(std::move(response)); }
    // Counts the log lines containing the text; announcements and failures are checked this way,
    // by how many times a line appears.
    static long count(test::AppHarness& h, std::string_view text) {
        auto lines = h.log_lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
    // Returns JSON null when no update is stored, so tests can compare both cases with one value.
    static json::Value stored(test::AppHarness& h) {
        return h.state().with_lock(
            [](state::StateInner& inner) { return inner.update.value_or(json::Value(nullptr)); });
    }
    static bool updating(test::AppHarness& h) {
        return h.state().with_lock([](state::StateInner& inner) { return inner.updating; });
    }
};

// Traced: 0.2.12 is announced once; offering it again without notes rewrites the notes to null but
// leaves the count at 1; 0.2.11 clears the store, so the next 0.2.12 makes the count 2.
TEST_F(AppUpdates, ACheckStoresPublishesAndAnnouncesEachNewVersionOnce) {
    test::AppHarness h(sandbox / "data");
    offer("0.2.12");
    auto answer = h.call("check_for_updates", json::Value::object(), 20s);
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_EQ(answer.value, "0.2.12");
    EXPECT_EQ(stored(h), (json::Value{{"notes", "Faster"}, {"version", "0.2.12"}}));
    EXPECT_EQ(h.page().payloads("state").back()["update"]["version"], "0.2.12");
    EXPECT_EQ(count(h, "[app] update available: 0.2.12"), 1);

    // Found again: rewritten and published, not announced.
    const auto published = h.page().payloads("state").size();
    offer("0.2.12", std::nullopt);
    ASSERT_TRUE(h.call("check_for_updates", json::Value::object(), 20s).ok);
    EXPECT_EQ(stored(h), (json::Value{{"notes", nullptr}, {"version", "0.2.12"}}));
    // Exactly one new state snapshot for the repeated check.
    EXPECT_EQ(h.page().payloads("state").size(), published + 1);
    EXPECT_EQ(count(h, "update available: 0.2.12"), 1);

    // Nothing newer: null, and the same version offered later is announced again.
    offer("0.2.11");
    answer = h.call("check_for_updates", json::Value::object(), 20s);
    ASSERT_TRUE(answer.ok);
    // Nothing newer answers null and removes the stored update rather than keeping the old one.
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_TRUE(stored(h).is_null());
    offer("0.2.12");
    ASSERT_TRUE(h.call("check_for_updates", json::Value::object(), 20s).ok);
    EXPECT_EQ(count(h, "update available: 0.2.12"), 2);
    offer("0.2.13");
    ASSERT_TRUE(h.call("check_for_updates", json::Value::object(), 20s).ok);
    EXPECT_EQ(count(h, "update available: 0.2.13"), 1);

    // A failed check is logged and leaves the stored update alone.
    updates.set_feed("not json");
    answer = h.call("check_for_updates", json::Value::object(), 20s);
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(answer.error().starts_with("invalid update feed: ")) << answer.error();
    EXPECT_EQ(count(h, "[app] update check failed: invalid update feed: "), 1);
    // The failed check left in place what the last good check, for 0.2.13, stored.
    EXPECT_EQ(stored(h)["version"], "0.2.13");
}

// Each bad override fails both commands before any log line, event or updating flag; only the http
// case has a fixed error.
TEST_F(AppUpdates, TheEndpointOverrideMustBeAnHttpsUrl) {
    test::AppHarness h(sandbox / "data");
    struct Case {
        const char* value;
        bool insecure;
    } cases[] = {{"", false}, {"not a url", false}, {"http://127.0.0.1/latest.json", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The scoped override replaces the fixture's feed URL for this iteration only.
        test::ScopedEnv override{"OMBREL_UPDATE_URL", c.value};
        for (const char* command : {"check_for_updates", "install_update"}) {
            auto answer = h.call(command, json::Value::object(), 20s);
            ASSERT_FALSE(answer.ok);
            if (c.insecure)
                EXPECT_EQ(answer.error(), update::kInsecureEndpoint);
            else
                EXPECT_FALSE(answer.error().empty());
        }
    }
    EXPECT_EQ(count(h, "update"), 0);  // nothing logged
    EXPECT_TRUE(h.page().events().empty());
    EXPECT_FALSE(updating(h));
}

TEST_F(AppUpdates, InstallStreamsProgressRunsTheHookAndStartsTheInstaller) {
    test::AppHarness h(sandbox / "data");
    // An offer that is not newer makes the install answer "no_update" without setting updating or
    // publishing anything.
    offer("0.2.11");
    auto answer = h.call("install_update", json::Value::object(), 20s);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), "no_update");
    EXPECT_FALSE(updating(h));
    EXPECT_TRUE(h.page().events().empty());

    offer("0.2.12");
    answer = h.call("install_update", json::Value::object(), 30s);
    ASSERT_TRUE(answer.ok) << answer.error();  // the program was not ended here: null
    EXPECT_TRUE(answer.value.is_null());
    // The seam was called once, with code 0, in place of ending the process.
    EXPECT_EQ(ended, std::vector<int>{0});
    ASSERT_TRUE(test::wait_for([&] { return sandbox.read("installer-ran") == "/P /R"; }));
    EXPECT_EQ(count(h, "[app] downloading update 0.2.12"), 1);
    EXPECT_EQ(count(h, "[app] installing the update, closing"), 1);
    // Still set after success because the program is expected to end rather than clear it.
    EXPECT_TRUE(updating(h));  // the program ends with it set

    const auto progress = h.page().payloads("update_progress");
    ASSERT_FALSE(progress.empty());
    // The received byte counts must rise strictly from 0 and end at the package size, with every
    // event giving that size as its total.
    std::uint64_t last = 0;
    for (const auto& event : progress) {
        EXPECT_GT(event["got"].get<std::uint64_t>(), last);
        last = event["got"].get<std::uint64_t>();
        EXPECT_EQ(event["total"], package().size());
    }
    EXPECT_EQ(last, package().size());
    // "updating" was published before the first progress event.
    const auto events = h.page().events();
    auto first_progress = std::find_if(events.begin(), events.end(),
                                       [](const auto& e) { return e.first == "update_progress"; });
    EXPECT_TRUE(std::any_of(events.begin(), first_progress, [](const auto& e) {
        return e.first == "state" && e.second["updating"] == true;
    }));
}

TEST_F(AppUpdates, AFailedInstallationIsReportedAndUndone) {
    struct Case {
        const char* what;
        ScriptedResponse response;
        std::string error;
    } cases[] = {
        {"status 404", {404, {}, "gone"}, "Download request failed with status: 404 Not Found"},
        {"not the signed package", {200, {}, "#!/bin/sh\nexit 0\n"}, "signature verification failed"},
        {"no Content-Length and a stall", {200, {{"Transfer-Encoding", "chunked"}}, "", 0ms, true}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh data folder and harness per case, so a failure's state cannot leak into the next
        // case.
        test::Sandbox data;
        test::AppHarness h(data.path());
        offer("0.2.12");
        serve_package(c.response);
        auto answer = h.call("install_update", json::Value::object(), 30s);
        ASSERT_TRUE(answer.answered);
        ASSERT_FALSE(answer.ok);
        // The stall case has no fixed message, so only failure and its log line are checked there.
        if (!c.error.empty()) {
            EXPECT_EQ(answer.error(), c.error);
        }
        // The failure's log line quotes the exact error the call returned, once.
        EXPECT_EQ(count(h, "[app] update failed: " + answer.error()), 1);
        EXPECT_FALSE(updating(h));
        EXPECT_EQ(h.page().payloads("state").back()["updating"], false);
        EXPECT_EQ(count(h, "installing the update"), 0);
    }
    // No case ended the program or started the installer.
    EXPECT_TRUE(ended.empty());
    EXPECT_FALSE(sandbox.read("installer-ran"));
}

TEST_F(AppUpdates, TheLoopChecksAfterFifteenSecondsThenEverySixHours) {
    test::AppHarness h(sandbox / "data");
    offer("0.2.12");
    std::vector<std::chrono::seconds> waits;
    std::vector<std::size_t> checks_before_wait;
    struct Stop {};
    // Stands in for the loop's wait: it records the duration and how many checks had logged before
    // it; the third wait throws to stop the loop.
    auto sleep = [&](std::chrono::seconds duration) -> boost::asio::awaitable<void> {
        checks_before_wait.push_back(static_cast<std::size_t>(count(h, "update available") +
                                                              count(h, "update check failed")));
        waits.push_back(duration);
        if (waits.size() == 3) throw Stop{};
        // A second check finds nothing new; the third fails.
        if (waits.size() == 2) updates.set_feed("{}");
        co_return;
    };
    auto loop = [&]() -> boost::asio::awaitable<int> {
        co_await update_check_loop(h.shared_app(), sleep);
        co_return 0;
    };
    // The loop lets Stop escape from its wait, which is how this test ends it.
    EXPECT_THROW(test::run_coroutine(loop()), Stop);
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{15s, 21600s, 21600s}));
    // 0, 1 and 2: no check before the first wait, then each check before the next wait logged one
    // announcement or failure.
    EXPECT_EQ(checks_before_wait, (std::vector<std::size_t>{0, 1, 2}));
}

}  // namespace
}  // namespace ombrel::app
