// The presence task and its sessions against a stand-in Discord on the real pipe layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "discord/ipc_frame.h"
#include "discord/presence_task.h"
#include "ombrel/platform/process_info.h"
#include "state/state.h"
#include "store/log.h"
#include "support/fake_discord.h"
#include "support/sandbox.h"

namespace ombrel::discord {
namespace {

using namespace state;
using namespace store;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeDiscord;
using test::wait_for;
using Reply = FakeDiscord::Reply;

// Short enough for tests, long enough to tell apart from scheduling noise.
const PresenceTimings kTimings{
    .io_timeout = 400ms, .change_delay = 150ms, .reconnect_delay = 250ms};

json::Value activity(const std::string& details) {
    return {{"assets", {{"large_image", "logo"}}},
            {"buttons", json::Value::array()},
            {"details", details}};
}

// The presence task on a two-thread runtime, fed by a presence channel the test holds, with
// the pipes in a folder of its own.
class PresenceRun {
  public:
    explicit PresenceRun(PresenceTimings timings = kTimings)
        : pipe_dir_("OMBREL_PIPE_DIR", sandbox_.path().string()) {
        auto [tx, rx] = make_latest_channel<Presence>(std::nullopt, same_presence);
        tx_.emplace(std::move(tx));
        asio::co_spawn(io_, discord_presence_task(PresenceContext{ring_, timings}, std::move(rx)),
                       [this](std::exception_ptr) { ended_ = true; });
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    }
    ~PresenceRun() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    void show(std::optional<json::Value> value) { tx_->send(std::move(value)); }
    void drop_sender() { tx_.reset(); }
    bool ended() const { return ended_; }

    // The presence's log lines, without time stamp and "[app] ".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& line : ring_->lines()) {
            auto at = line.find("[app] ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 6));
        }
        return out;
    }
    bool logged(const std::string& line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }

  private:
    test::Sandbox sandbox_;
    test::ScopedEnv pipe_dir_;
    std::shared_ptr<LogBuffer> ring_ = std::make_shared<LogBuffer>();
    std::optional<LatestSender<Presence>> tx_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::atomic<bool> ended_{false};
    std::thread threads_[2];
};

std::vector<FakeDiscord::Received> frames_of(const FakeDiscord& discord, int connection) {
    std::vector<FakeDiscord::Received> out;
    for (auto& f : discord.frames())
        if (f.connection == connection) out.push_back(f);
    return out;
}

// Waits for a connection after the `after`-th one to carry its first frame; its number, or 0.
// A handshake that a busy machine let time out leaves a connection without frames, and the
// presence connects once more: the next connection counts.
int next_connection_with_a_frame(const FakeDiscord& discord, int after) {
    int newest = 0;
    const bool seen = wait_for([&] {
        newest = static_cast<int>(discord.handshakes().size());
        return newest > after && frames_of(discord, newest).size() == 1;
    });
    return seen ? newest : 0;
}

json::Value set_activity(const std::optional<json::Value>& value, int nonce) {
    return {
        {"args",
         {{"activity", value ? *value : json::Value()}, {"pid", platform::current_process_id()}}},
        {"cmd", "SET_ACTIVITY"},
        {"nonce", std::to_string(nonce)}};
}

// A frame with the payload's bytes as given.
std::string raw_frame(std::uint32_t opcode, const std::string& payload) {
    std::string frame = encode_ipc_frame(opcode, nullptr).value().substr(0, 4);
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
    return frame + payload;
}

#define EXPECT_JSON_EQ(actual, expected) \
    EXPECT_TRUE(json::strictly_equal(actual, expected)) << json::to_compact(actual)

TEST(DiscordPresence, SendsTheActivityAtOnceAndOncePerBurstOfChanges) {
    PresenceRun run;
    FakeDiscord discord;
    run.show(activity("A"));
    ASSERT_TRUE(wait_for([&] { return discord.frames().size() == 1; }));
    ASSERT_EQ(discord.handshakes().size(), 1u);
    EXPECT_JSON_EQ(discord.handshakes()[0],
                   json::Value({{"client_id", kDiscordClientId}, {"v", 1}}));
    EXPECT_EQ(discord.frames()[0].opcode, kOpFrame);
    EXPECT_JSON_EQ(discord.frames()[0].value, set_activity(activity("A"), 1));
    EXPECT_TRUE(run.logged("discord: connected to Discord (tester)"));

    run.show(activity("A"));  // equal: nothing is sent
    auto burst = std::chrono::steady_clock::now();
    run.show(activity("B"));
    run.show(activity("C"));
    run.show(activity("D"));
    ASSERT_TRUE(wait_for([&] { return discord.frames().size() == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - burst, kTimings.change_delay);
    EXPECT_JSON_EQ(discord.frames()[1].value, set_activity(activity("D"), 2));

    // A change undone within the wait still gives one message, with the unchanged value.
    run.show(activity("E"));
    run.show(activity("D"));
    ASSERT_TRUE(wait_for([&] { return discord.frames().size() == 3; }));
    EXPECT_JSON_EQ(discord.frames()[2].value, set_activity(activity("D"), 3));
    std::this_thread::sleep_for(3 * kTimings.change_delay);
    EXPECT_EQ(discord.frames().size(), 3u);
    EXPECT_EQ(discord.handshakes().size(), 1u);
}

TEST(DiscordPresence, AnswersPingsWithTheSameValue) {
    PresenceRun run;
    FakeDiscord discord;
    run.show(activity("A"));
    ASSERT_TRUE(wait_for([&] { return discord.frames().size() == 1; }));
    discord.send_raw(raw_frame(kOpPing, R"( {"b":[1,2],"a":"x"} )"));
    discord.send_raw(raw_frame(kOpPing, "???"));
    ASSERT_TRUE(wait_for([&] { return discord.frames().size() == 3; }));
    EXPECT_EQ(discord.frames()[1].opcode, kOpPong);
    EXPECT_JSON_EQ(discord.frames()[1].value, json::Value({{"a", "x"}, {"b", {1, 2}}}));
    EXPECT_EQ(discord.frames()[2].opcode, kOpPong);
    EXPECT_JSON_EQ(discord.frames()[2].value, json::Value());
    run.show(activity("B"));  // pongs leave the nonce alone
    ASSERT_TRUE(wait_for([&] { return discord.frames().size() == 4; }));
    EXPECT_JSON_EQ(discord.frames()[3].value, set_activity(activity("B"), 2));
}

TEST(DiscordPresence, ACleardActivityIsSentOnceAndClosesTheConnection) {
    PresenceRun run;
    FakeDiscord discord;
    run.show(activity("A"));
    ASSERT_TRUE(wait_for([&] { return discord.frames().size() == 1; }));
    run.show(std::nullopt);
    ASSERT_TRUE(wait_for([&] { return discord.closed_by_peer() == 1; }));
    ASSERT_EQ(discord.frames().size(), 2u);
    EXPECT_JSON_EQ(discord.frames()[1].value, set_activity(std::nullopt, 2));
    EXPECT_TRUE(wait_for([&] { return run.logged("discord: status cleared"); }));
    // Nothing to show: no new connection.
    std::this_thread::sleep_for(2 * kTimings.reconnect_delay);
    EXPECT_EQ(discord.handshakes().size(), 1u);

    run.show(activity("B"));
    const int next = next_connection_with_a_frame(discord, 1);
    ASSERT_NE(next, 0);
    EXPECT_JSON_EQ(frames_of(discord, next)[0].value, set_activity(activity("B"), 1));
}

TEST(DiscordPresence, LogsWhyEachConnectionEndedAndConnectsAgain) {
    struct Case {
        const char* what;
        std::function<void(FakeDiscord&)> act;
        std::string line;
    } cases[] = {
        {"close frame",
         [](FakeDiscord& d) {
             d.send(kOpClose, {{"code", 1000}, {"message", "bye"}});
         },
         "discord: connection to Discord lost: bye"},
        {"close frame, empty message",
         [](FakeDiscord& d) {
             d.send(kOpClose, {{"message", ""}});
         },
         "discord: connection to Discord lost: "},
        {"close frame without message",
         [](FakeDiscord& d) {
             d.send(kOpClose, {{"code", 1}});
         },
         "discord: connection to Discord lost: closed"},
        {"message no string",
         [](FakeDiscord& d) {
             d.send(kOpClose, {{"message", 5}});
         },
         "discord: connection to Discord lost: closed"},
        {"pipe closed", [](FakeDiscord& d) { d.close(); },
         "discord: connection to Discord lost: Discord closed"},
        {"oversized frame",
         [](FakeDiscord& d) {
             d.send_raw(raw_frame(kOpFrame, "").substr(0, 4) + std::string("\x01\x00\x10\x00", 4));
         },
         "discord: connection to Discord lost: Discord closed"},
        {"close frame, peer text",
         [](FakeDiscord& d) {
             d.send(kOpClose, {{"message", "line\nbreak\x1b[2J"}});
         },
         "discord: connection to Discord lost: line\\nbreak\\u{1b}[2J"},
    };
    PresenceRun run;
    FakeDiscord discord;
    run.show(activity("A"));
    int connection = 0;
    for (const auto& c : cases) {
        // Every connection starts with its own first message, nonce "1".
        connection = next_connection_with_a_frame(discord, connection);
        ASSERT_NE(connection, 0) << c.what;
        EXPECT_JSON_EQ(frames_of(discord, connection)[0].value, set_activity(activity("A"), 1));
        c.act(discord);
        EXPECT_TRUE(wait_for([&] { return run.logged(c.line); })) << c.what;
    }
}

TEST(DiscordPresence, LogsRefusalsOfTheStatusAndCarriesOn) {
    PresenceRun run;
    FakeDiscord discord;
    run.show(activity("A"));
    const int connection = next_connection_with_a_frame(discord, 0);
    ASSERT_NE(connection, 0);
    discord.send(kOpFrame, {{"evt", "ERROR"}, {"data", {{"code", 4000}, {"message", "bad\tone"}}}});
    discord.send(kOpFrame, {{"evt", "ERROR"}, {"data", {{"message", 7}}}});
    discord.send(kOpFrame, {{"evt", "ERROR"}});
    discord.send(kOpFrame, {{"evt", "error"}, {"data", {{"message", "ignored"}}}});
    discord.send(kOpFrame, {{"evt", "ERROR"}, {"data", {{"message", std::string(100000, 'x')}}}});
    discord.send(kOpPing, 1);
    ASSERT_TRUE(wait_for([&] { return frames_of(discord, connection).size() == 2; }));
    EXPECT_EQ(frames_of(discord, connection)[1].opcode, kOpPong);
    // The lines from the accepted connection on: on a busy machine an earlier handshake may
    // have timed out, and its refusal is logged before them.
    const auto all = run.lines();
    const auto connected =
        std::find(all.begin(), all.end(), "discord: connected to Discord (tester)");
    const std::vector<std::string> lines(connected, all.end());
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(all);
    EXPECT_EQ(lines[1], "discord: Discord refused the status: bad\\tone");
    EXPECT_EQ(lines[2], "discord: Discord refused the status: ?");
    EXPECT_EQ(lines[3], "discord: Discord refused the status: ?");
    // A peer's text is capped so one message cannot crowd the log ring.
    EXPECT_LT(lines[4].size(), 2200u);
    EXPECT_EQ(lines[4].rfind("discord: Discord refused the status: xxx", 0), 0u);
}

TEST(DiscordPresence, HandshakeOutcomes) {
    struct Case {
        Reply reply;
        std::string line;
    } cases[] = {
        {Reply::ReadyWithoutUserName, "discord: connected to Discord (?)"},
        {Reply::Close, "discord: Discord did not accept the connection: Invalid Client ID"},
        {Reply::ErrorEvent,
         "discord: Discord did not accept the connection: "
         R"({"cmd":"DISPATCH","data":{"code":4000,"message":"Invalid Client ID"},"evt":"ERROR"})"},
        {Reply::NotJson, "discord: Discord did not accept the connection: null"},
        {Reply::Silent, "discord: Discord did not accept the connection: timed out"},
    };
    // Only the silent peer needs the short time limit: for the others a handshake that a busy
    // machine let time out would be the refusal logged, and theirs, which follows, a repeat
    // that is not.
    PresenceTimings patient = kTimings;
    patient.io_timeout = 5s;
    for (const auto& c : cases) {
        PresenceRun run(c.reply == Reply::Silent ? kTimings : patient);
        FakeDiscord discord(0, c.reply);
        run.show(activity("A"));
        EXPECT_TRUE(wait_for([&] { return run.logged(c.line); })) << c.line;
        // A refused handshake closes the pipe.
        if (c.reply != Reply::ReadyWithoutUserName) {
            EXPECT_TRUE(wait_for([&] { return discord.closed_by_peer() >= 1; })) << c.line;
        }
    }
}

TEST(DiscordPresence, LogsARefusedHandshakeOnceUntilOneIsAccepted) {
    // Whatever the refusal's text: on a busy machine a handshake may also time out.
    const std::string refused = "discord: Discord did not accept the connection: ";
    auto count = [&](const PresenceRun& run, const std::string& prefix) {
        int n = 0;
        for (const auto& l : run.lines()) n += l.starts_with(prefix);
        return n;
    };
    PresenceRun run;
    FakeDiscord discord(0, Reply::Close);
    run.show(activity("A"));
    ASSERT_TRUE(wait_for([&] { return discord.handshakes().size() >= 3; }));
    EXPECT_EQ(count(run, refused), 1);

    discord.set_reply(Reply::Ready);
    ASSERT_TRUE(wait_for([&] { return run.logged("discord: connected to Discord (tester)"); }));
    discord.set_reply(Reply::Close);
    discord.close();
    const auto seen = discord.handshakes().size();
    ASSERT_TRUE(wait_for([&] { return discord.handshakes().size() >= seen + 2; }));
    EXPECT_EQ(count(run, refused), 2);
    EXPECT_EQ(run.lines().size(), 4u);  // refused, connected, lost, refused
}

TEST(DiscordPresence, StaysSilentWithoutDiscordAndOpensNoPipeWithoutAnActivity) {
    {
        PresenceRun run;
        run.show(activity("A"));
        std::this_thread::sleep_for(3 * kTimings.reconnect_delay);
        EXPECT_TRUE(run.lines().empty());
    }
    {
        PresenceRun run;
        FakeDiscord discord;
        std::this_thread::sleep_for(2 * kTimings.reconnect_delay);
        EXPECT_TRUE(discord.handshakes().empty());
        EXPECT_TRUE(run.lines().empty());
    }
}

TEST(DiscordPresence, UsesTheFirstPipeThatOpens) {
    PresenceRun run;
    FakeDiscord third(3), fourth(4);
    run.show(activity("A"));
    ASSERT_TRUE(wait_for([&] { return third.frames().size() == 1; }));
    EXPECT_TRUE(fourth.handshakes().empty());
}

TEST(DiscordPresence, EndsWhenTheApplicationGoesAway) {
    {
        PresenceRun run;
        FakeDiscord discord;
        run.show(activity("A"));
        ASSERT_TRUE(wait_for([&] { return discord.frames().size() == 1; }));
        run.drop_sender();
        EXPECT_TRUE(wait_for([&] { return run.ended(); }));
        EXPECT_TRUE(run.logged("discord: connection to Discord lost: app closing"));
        EXPECT_TRUE(wait_for([&] { return discord.closed_by_peer() == 1; }));
    }
    {
        PresenceRun run;
        run.drop_sender();
        EXPECT_TRUE(wait_for([&] { return run.ended(); }));
        EXPECT_TRUE(run.lines().empty());
    }
}

TEST(DiscordPresence, AWriteThatStallsEndsTheConnection) {
    PresenceRun run;
    FakeDiscord discord(0, Reply::ReadyThenStall);
    // Far more than any pipe buffer holds, so the write waits for a reader that never comes.
    run.show(activity(std::string(8 << 20, 'x')));
    // Building and encoding 8 MiB comes before the write's own limit starts, and on a busy
    // machine under the sanitizers that alone can take longer than the usual wait.
    EXPECT_TRUE(wait_for(
        [&] { return run.logged("discord: connection to Discord lost: timed out"); },
        std::chrono::seconds(90)));
}

}  // namespace
}  // namespace ombrel::discord
