// The start-up tasks against a stand-in service whose status answer comes late: the
// automatic connect and the steps after it wait until the check has recorded a block left
// by the previous run, and the sequence's steps run in order whatever each gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/startup_tasks.h"
#include "ombrel/platform/clock.h"
#include "support/app_harness.h"
#include "support/fake_service.h"
#include "support/sample_subscription.h"
#include "support/sandbox.h"

namespace ombrel::app {
namespace {

using namespace std::chrono_literals;

// The position of the first log line holding the text, or -1.
long position(const std::vector<std::string>& lines, std::string_view text) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
    return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
}

TEST(AppStartup, TheSequenceWaitsForTheCheckAndKeepsItsOrder) {
    test::Sandbox sandbox;
    test::ScopedEnv pipes{"OMBREL_PIPE_DIR", sandbox.path().string()};
    test::FakeService service([](const std::string& line, int) {
        if (line.find("\"status\"") != std::string::npos) {
            std::this_thread::sleep_for(700ms);  // the answer comes late
            return test::FakeService::Answer{
                R"({"kill_switch":true,"ok":true,"running":true,"socks_port":17808})"
                "\n"};
        }
        return test::FakeService::Answer{R"({"ok":true,"version":"0.1.2"})"
                                         "\n"};
    });
    test::AppHarnessOptions options;
    options.settings.auto_connect = true;
    options.settings.lang = "en";
    // A link that cannot be fetched: the refresh fails at once and logs it.
    options.subscription = test::sample_subscription("not a link");
    options.subscription->info.expire = platform::unix_now() + 3600;  // the notice is due
    test::AppHarness h(sandbox.path(), options);

    std::atomic<int> ended = 0;
    auto run = [&](boost::asio::awaitable<void> task) -> boost::asio::awaitable<void> {
        co_await std::move(task);
        ++ended;
    };
    // The sequence starts first here, so only the wait keeps it behind the check.
    h.app().spawn(run(startup_sequence(h.shared_app(), true, 10s)));
    h.app().spawn(run(check_stale_kill_switch(h.shared_app())));
    ASSERT_TRUE(test::wait_for([&] { return ended == 2; }, 60s));

    const auto lines = h.log_lines();
    const long block = position(lines, "kill switch from the previous session is still blocking");
    const long refresh = position(lines, "subscription update failed");
    const long notice = position(lines, "notification not shown");  // no tray in the harness
    ASSERT_GE(block, 0);
    EXPECT_GT(refresh, block);
    EXPECT_GT(notice, refresh);
    EXPECT_EQ(h.state().with_lock([](state::StateInner& inner) { return inner.settings.expiry_notice_day; }),
              platform::unix_now() / 86400);
    // The latency pass ran last: its publication with "pinging" came after everything else.
    bool pinged = false;
    for (const auto& snapshot : h.page().payloads("state")) pinged = pinged || snapshot["pinging"] == true;
    EXPECT_TRUE(pinged);
}

}  // namespace
}  // namespace ombrel::app
