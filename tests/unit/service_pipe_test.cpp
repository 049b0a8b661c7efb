// The service's pipe protocol through real connections: the pipe server and its sessions
// run in this process on a pipe of the test's own, with the fake sing-box as the tunnel.
#include "service_pipe_fixture.h"

namespace ombrel::service {
namespace {

using namespace test_pipe;
using namespace std::chrono_literals;

TEST_F(ServicePipeTest, EveryRequestOnOneConnectionGetsItsReply) {
    test::LineClient c = connect();
    struct Case {
        std::string request, reply;
    } cases[] = {
        {"\n", kUnknown},
        {"hello\n", kUnknown},
        {"[\"hello\"]\n", kUnknown},
        {"{\"cmd\":1}\n", kUnknown},
        {"{\"cmd\":\"HELLO\"}\n", kUnknown},
        {"{\"cmd\":\"hello\"}\n", kHello},
        {" {\"cmd\":\"hello\",\"unused\":{\"a\":[1]}} \r\n", kHello},  // "\r\n" ends it too
        {"{\"cmd\":\"hello\"}\r\r\n", kHello},                         // one "\r" left: white space
        {"{\"cmd\":\"hello\"} trailing\n", kUnknown},
        {"{\"cmd\":\"status\"}\n", status_text(false, false, 0)},
        {"{\"cmd\":\"start\",\"socks_port\":1023}\n", kBadPort},
        {"{\"cmd\":\"start\",\"socks_port\":65536}\n", kBadPort},
        {"{\"cmd\":\"start\",\"socks_port\":1080.0}\n", kBadPort},
        {"{\"cmd\":\"start\",\"socks_port\":\"1080\"}\n", kBadPort},
        {"{\"cmd\":\"start\"}\n", kBadPort},
        {"{\"cmd\":\"stop\"}\n", kOk},
        {"{\"cmd\":\"status\"}\n", status_text(false, false, 0)},  // bad ports changed nothing
    };
    for (const auto& c2 : cases) EXPECT_EQ(c.ask(c2.request), c2.reply) << c2.request;
    EXPECT_TRUE(box.runs().empty());
}

TEST_F(ServicePipeTest, RequestsAreFramedByLineNotByWrite) {
    test::LineClient c = connect();
    c.send("{\"cmd\":\"hello\"}\n{\"cmd\":\"status\"}\n{\"cmd\":");
    EXPECT_EQ(c.read_line(), kHello);
    EXPECT_EQ(c.read_line(), status_text(false, false, 0));
    c.send("\"hel");
    c.send("lo\"}\n");
    EXPECT_EQ(c.read_line(), kHello);
}

TEST_F(ServicePipeTest, PortLimitsAreInclusive) {
    box.control("exit=1");  // no tunnel is needed, only the validation
    for (int port : {1024, 65535}) {
        test::LineClient c = connect();
        EXPECT_NE(c.ask(start_line(port)), kBadPort) << port;
        auto status = json::parse(c.ask("{\"cmd\":\"status\"}\n"));
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["socks_port"], port);
    }
}

TEST_F(ServicePipeTest, InvalidUtf8ClosesTheConnectionAndTheOwnerRuleApplies) {
    test::LineClient owner = connect();
    ASSERT_EQ(owner.ask(start_line(17808)), kOk);
    owner.send("{\"cmd\":\"hello\",\"x\":\"\xff\"}\n");
    EXPECT_EQ(owner.read_line(), std::nullopt);  // no reply, closed
    EXPECT_TRUE(test::wait_for([&] { return box.logged("app session ended; tunnel removed"); }));
    EXPECT_EQ(connect().ask("{\"cmd\":\"status\"}\n"), status_text(false, false, 17808));
}

TEST_F(ServicePipeTest, LastLineWithoutLineEndIsStillHandled) {
    test::LineClient c = connect();
    c.send("{\"cmd\":\"stop\"}");
    c.close();
    EXPECT_TRUE(test::wait_for([&] { return box.logged("tunnel stopped by the app"); }));
}

TEST_F(ServicePipeTest, EndlessLineEndsTheSession) {
    test::LineClient c = connect();
    std::string chunk(64 * 1024, 'x');
    try {
        for (std::size_t sent = 0; sent <= kMaxRequestLine; sent += chunk.size()) c.send(chunk);
    } catch (const std::runtime_error&) {
        // The service may close while the rest is still being written.
    }
    EXPECT_EQ(c.read_line(), std::nullopt);
}

// The cap on a request line leaves room for the longest start the client can write: the 512
// domains of 253 bytes (with a final dot) and 8 program paths at their bound.
TEST_F(ServicePipeTest, TheLongestStartTheClientCanWriteIsAnswered) {
    box.control("exit=1");  // only the reading counts here
    StartParams longest;
    longest.socks_port = 65535;
    for (std::size_t i = 0; i < kDirectDomainsRead; ++i) {
        std::string name = std::to_string(i) + "-";
        name += std::string(kMaxDirectDomainJson - 2 - name.size() - 5, 'a') + ".com.";
        longest.direct_domains.push_back(std::move(name));
    }
    // The quotes, "C:", an escaped backslash and ".exe" around the name.
    const std::string app = "C:\\" + std::string(kMaxDirectAppJson - 10, 'a') + ".exe";
    longest.direct_apps.assign(kDirectAppsRead, app);
    const std::string line = message_line(start_request(longest, std::string(kMaxTunnelName, 'n')));
    ASSERT_EQ(line.size(), max_start_request_line());
    ASSERT_LE(line.size(), kMaxRequestLine);

    test::LineClient c = connect();
    auto reply = json::parse(c.ask(line));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->contains("ok"));
    EXPECT_EQ(c.ask("{\"cmd\":\"hello\"}\n"), kHello);  // the session goes on
}

TEST_F(ServicePipeTest, OwnerLeavingWithoutKillSwitchRemovesTheTunnel) {
    test::LineClient owner = connect();
    ASSERT_EQ(owner.ask(start_line(17808, false,
                                   ",\"direct_domains\":[\"B.example.com.\",\"a.example.com\"]")),
              kOk);
    // The validated lists reach sing-box's configuration.
    auto runs = box.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(runs[0]["config"].get<std::string>().find(
                  "\"domain\":[\"a.example.com\",\"b.example.com\"]"),
              std::string::npos);

    test::LineClient other = connect();
    EXPECT_EQ(other.ask("{\"cmd\":\"status\"}\n"), status_text(false, true, 17808));
    other.close();  // not the owner: changes nothing
    owner.close();
    EXPECT_TRUE(test::wait_for([&] { return box.logged("app session ended; tunnel removed"); }));
    EXPECT_EQ(connect().ask("{\"cmd\":\"status\"}\n"), status_text(false, false, 17808));
    EXPECT_FALSE(test::process_alive(runs[0]["pid"].get<unsigned>()));
}

TEST_F(ServicePipeTest, KillSwitchKeepsTunnelAndBlockAfterOwnerLeaves) {
    {
        test::LineClient owner = connect();
        ASSERT_EQ(owner.ask(start_line(17808, true)), kOk);
    }
    EXPECT_TRUE(test::wait_for(
        [&] { return box.logged("app session ended; kill switch keeps traffic blocked"); }));
    test::LineClient later = connect();
    EXPECT_EQ(later.ask("{\"cmd\":\"status\"}\n"), status_text(true, true, 17808));
    EXPECT_EQ(lifted.load(), 0);
    EXPECT_EQ(later.ask("{\"cmd\":\"stop\"}\n"), kOk);
    EXPECT_EQ(lifted.load(), 1);
    EXPECT_EQ(later.ask("{\"cmd\":\"status\"}\n"), status_text(false, false, 17808));
}

TEST_F(ServicePipeTest, LaterStartTakesTheTunnelOver) {
    test::LineClient a = connect();
    test::LineClient b = connect();
    ASSERT_EQ(a.ask(start_line(17808)), kOk);
    ASSERT_EQ(b.ask(start_line(17808)), kOk);  // same tunnel, new owner
    EXPECT_EQ(box.runs().size(), 1u);
    a.close();
    test::LineClient probe = connect();  // served after a's end: a's end changed nothing
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(probe.ask("{\"cmd\":\"status\"}\n"), status_text(false, true, 17808));
    EXPECT_FALSE(box.logged("app session ended; tunnel removed"));
    b.close();
    EXPECT_TRUE(test::wait_for([&] { return box.logged("app session ended; tunnel removed"); }));
}

TEST_F(ServicePipeTest, StopFromAnyConnectionEndsOwnership) {
    test::LineClient owner = connect();
    ASSERT_EQ(owner.ask(start_line(17808)), kOk);
    EXPECT_EQ(connect().ask("{\"cmd\":\"stop\"}\n"), kOk);
    EXPECT_TRUE(box.logged("tunnel stopped by the app"));
    owner.close();
    test::LineClient probe = connect();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(probe.ask("{\"cmd\":\"status\"}\n"), status_text(false, false, 17808));
    EXPECT_FALSE(box.logged("app session ended; tunnel removed"));
}

// A stop that names a tunnel ends it only while it is still the latest start's: one that
// took its time on the way never ends the tunnel of a later start. Unnamed requests are
// answered as before, and a start without a name leaves the tunnel unnamed.
TEST_F(ServicePipeTest, ANamedStopEndsOnlyTheTunnelOfItsName) {
    const auto named_start = [](int port, const std::string& name) {
        return start_line(port, true, ",\"tunnel\":\"" + name + "\"");
    };
    const auto stop_named = [](const std::string& name) {
        return "{\"cmd\":\"stop\",\"tunnel\":\"" + name + "\"}\n";
    };
    const std::string refused = "{\"ok\":true,\"stopped\":false}";
    const std::string stopped = "{\"ok\":true,\"stopped\":true}";
    test::LineClient a = connect();
    test::LineClient b = connect();
    test::LineClient other = connect();
    ASSERT_EQ(a.ask(named_start(17808, "run-1")), kOk);
    EXPECT_EQ(other.ask("{\"cmd\":\"status\"}\n"),
              json::to_compact(status_reply(true, true, 17808, "run-1")));
    ASSERT_EQ(b.ask(named_start(17809, "run-2")), kOk);

    EXPECT_EQ(other.ask(stop_named("run-1")), refused);  // decided before b's start
    EXPECT_TRUE(box.logged("stop for another tunnel ignored"));
    EXPECT_EQ(other.ask("{\"cmd\":\"status\"}\n"),
              json::to_compact(status_reply(true, true, 17809, "run-2")));
    EXPECT_EQ(lifted.load(), 0);
    EXPECT_EQ(other.ask(stop_named("run-2")), stopped);
    EXPECT_EQ(lifted.load(), 1);
    EXPECT_EQ(other.ask("{\"cmd\":\"status\"}\n"),
              json::to_compact(status_reply(false, false, 17809, "run-2")));

    // A name that is no name of a tunnel ("" or too long) makes an unnamed start; a named stop
    // then matches nothing, and an unnamed one stops as it always has.
    ASSERT_EQ(a.ask(named_start(17808, std::string(kMaxTunnelName + 1, 'x'))), kOk);
    EXPECT_EQ(other.ask("{\"cmd\":\"status\"}\n"), status_text(true, true, 17808));
    EXPECT_EQ(other.ask(stop_named("run-2")), refused);
    EXPECT_EQ(other.ask("{\"cmd\":\"stop\"}\n"), kOk);
    EXPECT_EQ(other.ask("{\"cmd\":\"status\"}\n"), status_text(false, false, 17808));
}

TEST_F(ServicePipeTest, FailedStartStillMakesItsConnectionTheOwner) {
    std::filesystem::remove(box.install_dir() / platform::exe_name("sing-box"));
    test::LineClient owner = connect();
    auto reply = json::parse(owner.ask(start_line(17808)));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_EQ((*reply)["error"].get<std::string>().rfind("start sing-box: ", 0), 0u);
    owner.close();
    EXPECT_TRUE(test::wait_for([&] { return box.logged("app session ended; tunnel removed"); }));
}

TEST_F(ServicePipeTest, FailedRestartWithTheKillSwitchKeepsTheBlockAndReportsWhy) {
    test::LineClient owner = connect();
    ASSERT_EQ(owner.ask(start_line(17808, true)), kOk);
    // A folder where the configuration should go: the restart cannot write it.
    std::filesystem::remove(box.install_dir() / "sing-box.json");
    std::filesystem::create_directory(box.install_dir() / "sing-box.json");

    auto reply = json::parse(owner.ask(start_line(17809, true)));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], false);
    const std::string error = (*reply)["error"].get<std::string>();
    EXPECT_EQ(error.rfind("write config: ", 0), 0u) << error;
    EXPECT_TRUE(box.logged("tunnel start failed; kill switch keeps traffic blocked: " + error));
    EXPECT_EQ(owner.ask("{\"cmd\":\"status\"}\n"), status_text(true, false, 17808));

    // The block outlives its owner's connection, as an armed kill switch does, until a stop.
    owner.close();
    EXPECT_TRUE(test::wait_for(
        [&] { return box.logged("app session ended; kill switch keeps traffic blocked"); }));
    EXPECT_EQ(lifted.load(), 0);
    EXPECT_EQ(connect().ask("{\"cmd\":\"stop\"}\n"), kOk);
    EXPECT_EQ(lifted.load(), 1);
}

TEST_F(ServicePipeTest, HelloAnswersWhileAnotherStartRunsAndStatusWaitsForIt) {
    {
        std::lock_guard lock(gate_mutex);
        hold_adapter_check = true;
    }
    test::LineClient starter = connect();
    starter.send(start_line(17808));
    ASSERT_TRUE(test::wait_for([&] { return in_adapter_check.load(); }));

    // More waiting requests than the pipe has worker threads: none of them holds one.
    std::vector<test::LineClient> waiting;
    std::vector<std::future<std::string>> statuses;
    for (int i = 0; i < 8; ++i) waiting.push_back(connect());
    for (auto& w : waiting)
        statuses.push_back(
            std::async(std::launch::async, [&w] { return w.ask("{\"cmd\":\"status\"}\n"); }));
    EXPECT_EQ(statuses.back().wait_for(300ms), std::future_status::timeout);
    auto hello =
        std::async(std::launch::async, [&] { return connect().ask("{\"cmd\":\"hello\"}\n"); });
    const bool answered_meanwhile = hello.wait_for(5s) == std::future_status::ready;

    release_adapter_check();
    EXPECT_TRUE(answered_meanwhile);
    EXPECT_EQ(hello.get(), kHello);
    EXPECT_EQ(starter.read_line(), kOk);
    for (auto& status : statuses) {
        ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(status.get(), status_text(false, true, 17808));
    }
}

TEST_F(ServicePipeTest, ClientThatConnectsAndLeavesAtOnceChangesNothing) {
    connect().close();
    EXPECT_EQ(connect().ask("{\"cmd\":\"hello\"}\n"), kHello);
    EXPECT_EQ(box.log(), "");
}

// A service whose sessions wait half a second on their clients.
class ShortWaitPipeTest : public ServicePipeTest {
  protected:
    ShortWaitPipeTest() : ServicePipeTest(SessionLimits{500ms, 64}) {}
};

TEST_F(ShortWaitPipeTest, OnlyTheOwnerMayKeepItsClientWaiting) {
    struct Case {
        const char* what;
        std::function<void(test::LineClient&)> act;
        bool stays_open;
    } cases[] = {
        {"connects and sends nothing", [](test::LineClient&) {}, false},
        {"sends half a request", [](test::LineClient& c) { c.send("{\"cmd\":"); }, false},
        {"asks once, then idles",
         [](test::LineClient& c) { EXPECT_EQ(c.ask("{\"cmd\":\"hello\"}\n"), kHello); }, false},
        {"sends a request slowly but whole within the limit",
         [](test::LineClient& c) {
             for (const char* piece : {"{\"cmd\"", ":\"hel", "lo\"}", "\n"}) {
                 c.send(piece);
                 std::this_thread::sleep_for(50ms);
             }
             EXPECT_EQ(c.read_line(), kHello);
         },
         false},
        {"owns the tunnel", [](test::LineClient& c) { EXPECT_EQ(c.ask(start_line(17808)), kOk); },
         true},
    };
    std::vector<test::LineClient> clients;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        clients.push_back(connect());
        c.act(clients.back());
    }
    // The others end after the limit; the owner outlasts it more than once.
    ASSERT_TRUE(test::wait_for([&] { return context->sessions.active() == 1; }));
    std::this_thread::sleep_for(1s);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        if (cases[i].stays_open)
            EXPECT_EQ(clients[i].ask("{\"cmd\":\"status\"}\n"), status_text(false, true, 17808));
        else
            EXPECT_EQ(clients[i].read_line(), std::nullopt);  // closed by the service
    }
    EXPECT_FALSE(box.logged("app session ended; tunnel removed"));
}

TEST_F(ServicePipeTest, IdleClientsBeyondTheLimitCannotKeepOthersOut) {
    test::LineClient owner = connect();
    ASSERT_EQ(owner.ask(start_line(17808)), kOk);
    std::vector<test::LineClient> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(connect());  // each gets in, sends nothing
    EXPECT_LE(context->sessions.active(), context->limits.max_sessions);

    // A new client is answered at once, and so is the owner that waited longest of all.
    EXPECT_EQ(connect().ask("{\"cmd\":\"hello\"}\n"), kHello);
    EXPECT_EQ(owner.ask("{\"cmd\":\"status\"}\n"), status_text(false, true, 17808));
    EXPECT_EQ(connect().ask("{\"cmd\":\"stop\"}\n"), kOk);
    // The clients that waited longest made room: the first idle ones are closed.
    EXPECT_EQ(idle.front().read_line(), std::nullopt);
}

}  // namespace
}  // namespace ombrel::service
