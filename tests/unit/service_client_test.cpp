#include <gtest/gtest.h>

#include "engine/service_info.h"
#include "ombrel/platform/elevation.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/pipe.h"
#include "state/state.h"
#include "support/app_state.h"
#include "support/fake_service.h"
#include "support/sandbox.h"
#include "svc/service_client.h"

namespace ombrel::svc {
namespace {

using namespace state;

using engine::service_info;

using namespace std::chrono_literals;
using Answer = test::FakeService::Answer;
using Events = std::vector<std::string>;

Answer reply(std::string line) {
    return {std::move(line) + "\n"};
}

// The protocol against stand-in servers; who serves is checked by the tests further down.
class ServiceClient : public ::testing::Test {
  protected:
    test::Sandbox box;
    test::ScopedEnv pipe_dir{"OMBREL_PIPE_DIR", box.path().string()};
    ServiceAccess access = trusting();

    static ServiceAccess trusting() {
        ServiceAccess a = service_access();
        a.is_service = [](const platform::PipeStream&) { return true; };
        return a;
    }
};

TEST_F(ServiceClient, RepliesAndTheirErrorTexts) {
    const std::string long_version(20000, 'v');
    struct Case {
        std::string name;
        Answer answer;
        std::string outcome;  // the version, or "error: " and the error text
    } cases[] = {
        {"hello", reply(R"({"ok":true,"version":"0.1.2"})"), "0.1.2"},
        {"no version", reply(R"({"ok":true})"), ""},
        {"version not a text", reply(R"({"ok":true,"version":2})"), ""},
        {"trailing white space", reply("{\"ok\":true,\"version\":\"a\"} \t\r"), "a"},
        {"bytes after the line are dropped", {"{\"ok\":true,\"version\":\"a\"}\n{\"ok\":"}, "a"},
        {"the line ends with the stream", {R"({"ok":true,"version":"b"})", true}, "b"},
        {"longer than one read", reply(R"({"ok":true,"version":")" + long_version + "\"}"),
         long_version},
        {"not ok", reply(R"({"ok":false})"), "error: service_error"},
        {"not ok with a reason", reply(R"({"error":"bad port","ok":false})"), "error: bad port"},
        {"ok is not true", reply(R"({"ok":1,"version":"x"})"), "error: service_error"},
        {"error not a text", reply(R"({"error":1,"ok":false})"), "error: service_error"},
        {"not an object", reply("[true]"), "error: service_error"},
        {"not JSON", reply("ok"), "error: service_bad_reply"},
        {"a key twice", reply(R"({"ok":true,"ok":true})"), "error: service_bad_reply"},
        {"an empty line", reply(""), "error: service_bad_reply"},
        {"nothing before the end", {"", true}, "error: service_bad_reply"},
        {"not UTF-8", reply("{\"ok\":true,\"version\":\"\xFF\"}"),
         "error: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeService service([&](const std::string&, int) { return c.answer; });
        auto version = service_hello(access);
        EXPECT_EQ(version ? *version : "error: " + version.error(), c.outcome);
        EXPECT_TRUE(service.wait_for_event(R"(line 1 {"cmd":"hello"})"));
        if (!c.answer.close) {
            EXPECT_TRUE(service.wait_for_event("end 1"));  // one exchange
        }
    }
}

TEST_F(ServiceClient, StatusStopAndStartSendTheirRequests) {
    test::FakeService service([](const std::string& line, int) {
        if (line == R"({"cmd":"status"})")
            return reply(R"({"kill_switch":true,"ok":true,"running":true,"socks_port":17808})");
        return reply(R"({"ok":true})");
    });
    auto status = service_status(access);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(json::to_compact(*status),
              R"({"kill_switch":true,"ok":true,"running":true,"socks_port":17808})");
    EXPECT_TRUE(service_stop(access).ok());

    TunParams params{17808, true, {"example.com", "\xD0\xBF.\xD1\x80\xD1\x84"}, {"C:\\a b\\x.exe"}};
    EXPECT_EQ(json::to_compact(start_request(params)),
              "{\"cmd\":\"start\",\"direct_apps\":[\"C:\\\\a b\\\\x.exe\"],\"direct_domains\":"
              "[\"example.com\",\"\xD0\xBF.\xD1\x80\xD1\x84\"],\"kill_switch\":true,"
              "\"socks_port\":17808}");
    auto session = start_service_blocking(params, std::nullopt, access).session;
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(session->params, params);
    ASSERT_TRUE(service.wait_for_event("line 3 " + json::to_compact(start_request(params))));
    Events lines;  // each request on a connection of its own
    for (const auto& e : service.events())
        if (e.starts_with("line ")) lines.push_back(e);
    EXPECT_EQ(lines, (Events{R"(line 1 {"cmd":"status"})", R"(line 2 {"cmd":"stop"})",
                             "line 3 " + json::to_compact(start_request(params))}));
}

TEST_F(ServiceClient, TheStartKeepsItsConnectionAndReplacesItWhenItFails) {
    // Connection 1 takes two starts, then the service "restarts": its third start ends it.
    // Connection 2 refuses its second start.
    int lines_on_first = 0, lines_on_second = 0;  // touched only by the service's thread
    test::FakeService service([&](const std::string&, int connection) {
        if (connection == 1 && ++lines_on_first == 3) return Answer{"", true};
        if (connection == 2 && ++lines_on_second == 2)
            return reply(R"({"error":"tun_failed","ok":false})");
        return reply(R"({"ok":true})");
    });
    TunParams first{2000, false, {}, {}}, second{2001, true, {}, {}}, third{2002, true, {}, {}};
    const std::string third_line = "line 2 " + json::to_compact(start_request(third));
    auto session = start_service_blocking(first, std::nullopt, access).session;
    ASSERT_TRUE(session.ok()) << session.error();
    session = start_service_blocking(second, std::move(*session), access).session;
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(session->params, second);
    EXPECT_EQ(service.events().size(), 3u);  // one connection, two lines

    session = start_service_blocking(third, std::move(*session), access).session;
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(session->params, third);
    ASSERT_TRUE(service.wait_for_event(third_line));
    auto events = service.events();
    // The failed connection is closed before the new one is opened.
    EXPECT_EQ(Events(events.begin() + 3, events.end()),
              (Events{"line 1 " + json::to_compact(start_request(third)), "accept 2", third_line}));

    // A start that the service refuses leaves the session as it was, its connection open:
    // it comes back still owning the tunnel, and no other connection is tried.
    auto refused = start_service_blocking(first, std::move(*session), access, {"f00d-2", {}});
    EXPECT_EQ(refused.session.error(), "tun_failed");
    EXPECT_TRUE(refused.sent);
    EXPECT_FALSE(refused.lost);
    ASSERT_TRUE(refused.kept);
    EXPECT_EQ(refused.kept->params, third);
    EXPECT_EQ(refused.kept->tunnel, "f00d-2");
    EXPECT_TRUE(service_start_call(*refused.kept, first, access).ok());
    EXPECT_EQ(refused.kept->params, first);
    EXPECT_EQ(service.events().size(), 8u);
}

TEST_F(ServiceClient, AMissingServiceFailsAtOnceAndIsStoredAsNotInstalled) {
    test::Sandbox data;
    auto app = test::make_test_app(data.path());
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(service_status(access).error(), "service_missing");
    EXPECT_EQ(start_service_blocking({}, std::nullopt, access).session.error(), "service_missing");
    EXPECT_EQ(service_info(app.state(), access), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    auto stored = app.state().with_lock([](StateInner& s) { return s.service; });
    EXPECT_EQ(json::to_compact(stored), R"({"installed":false,"outdated":false,"version":null})");
}

TEST_F(ServiceClient, ServiceInfoTellsAnOutdatedService) {
    test::Sandbox data;
    auto app = test::make_test_app(data.path());
    struct Case {
        std::string reply;
        std::string stored;
    } cases[] = {
        {R"({"ok":true,"version":"0.1.2"})",
         R"({"installed":true,"outdated":false,"version":"0.1.2"})"},
        {R"({"ok":true,"version":"0.1.1"})",
         R"({"installed":true,"outdated":true,"version":"0.1.1"})"},
        {R"({"ok":true})", R"({"installed":true,"outdated":true,"version":""})"},
        {R"({"ok":false})", R"({"installed":false,"outdated":false,"version":null})"},
    };
    for (const auto& c : cases) {
        test::FakeService service([&](const std::string&, int) { return reply(c.reply); });
        (void)service_info(app.state(), access);
        EXPECT_EQ(json::to_compact(app.state().with_lock([](StateInner& s) { return s.service; })),
                  c.stored);
    }
}

TEST_F(ServiceClient, AServiceThatNeverAnswersCostsOnlyTheTimeLimit) {
    test::FakeService service([](const std::string&, int) { return Answer{"", false, true}; });
    access.hello_limit = 300ms;
    access.start_limit = 300ms;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(service_hello(access).error(), "service_timeout");
    EXPECT_EQ(start_service_blocking({}, std::nullopt, access).session.error(), "service_timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Both connections were closed: no late reply can answer a later request.
    EXPECT_TRUE(service.wait_for_event("end 1"));
    EXPECT_TRUE(service.wait_for_event("end 2"));
}

TEST_F(ServiceClient, NothingIsSentToAServerThatIsNotTheService) {
    test::FakeService service([](const std::string&, int) { return reply(R"({"ok":true})"); });
    access.is_service = [](const platform::PipeStream&) { return false; };
    EXPECT_EQ(service_hello(access).error(), "service_untrusted");
    EXPECT_EQ(start_service_blocking({}, std::nullopt, access).session.error(), "service_untrusted");
    ASSERT_TRUE(service.wait_for_event("end 2"));
    EXPECT_EQ(service.events(), (Events{"accept 1", "end 1", "accept 2", "end 2"}));
}

TEST_F(ServiceClient, InstallationRunsTheBundledProgramAndWaitsForTheService) {
    // The client's resource folder with the fake installer as its service program.
    const auto resources = box / "resources";
    std::filesystem::create_directories(resources / "service");
    std::filesystem::copy_file(test::fakes_dir() / platform::exe_name("fake_installer"),
                               bundled_service_program(resources));
    test::ScopedEnv record("OMBREL_FAKE_INSTALL_RECORD", (box / "args.txt").string());
    access.install_hello_tries = 3;
    access.install_hello_pause = 10ms;
    struct Case {
        std::string exit_code;
        bool service_runs;
        std::string outcome;
    } cases[] = {
        {"0", true, "ok"},
        {"0", false, "service_install:not responding"},
        {"1", true, "service_install:exit 1"},
        {"3", true, "service_install:exit 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit_code);
        test::ScopedEnv code("OMBREL_FAKE_INSTALL_EXIT", c.exit_code);
        std::optional<test::FakeService> service;
        if (c.service_runs)
            service.emplace(
                [](const std::string&, int) { return reply(R"({"ok":true,"version":"0.1.2"})"); });
        auto installed = install_service_blocking(resources, access);
        EXPECT_EQ(installed ? "ok" : installed.error(), c.outcome);
    }
    EXPECT_EQ(box.read("args.txt"), "install\ninstall\ninstall\ninstall\n");

    // Without a bundled program nothing else is run: not even a program of the same name
    // in the resource folder itself.
    std::filesystem::rename(bundled_service_program(resources),
                            resources / platform::exe_name("ombrel-svc"));
    auto missing = install_service_blocking(resources, access);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(box.read("args.txt"), "install\ninstall\ninstall\ninstall\n");
    EXPECT_TRUE(missing.error().starts_with("service_install:")) << missing.error();
    // The system's error for a missing file (Wine's shell reports a window error instead).
    EXPECT_NE(missing.error().find(test::under_wine() ? "(os error " : "(os error 2)"),
              std::string::npos)
        << missing.error();
}

TEST(ServiceInstall, ElevatedRunsMeanTheirErrorTexts) {
    platform::ElevatedRun declined{false, true, "The operation was canceled by the user."};
    platform::ElevatedRun refused{false, false, "Access is denied. (os error 5)"};
    EXPECT_EQ(installer_failure(declined), "service_install_cancelled");
    EXPECT_EQ(installer_failure(refused), "service_install:Access is denied. (os error 5)");
    EXPECT_EQ(installer_failure({true, false, "", 1}), "service_install:exit 1");
    EXPECT_EQ(installer_failure({true, false, "", 4294967295u}), "service_install:exit 4294967295");
    EXPECT_EQ(installer_failure({true, false, "", 0}), std::nullopt);

    EXPECT_EQ(bundled_service_program(platform::path_from_utf8("res")),
              platform::path_from_utf8("res") / "service" / platform::exe_name("ombrel-svc"));
}

TEST(ServiceInstall, DirectAppPathsDropTheExtendedLengthPrefix) {
    using P = std::optional<std::filesystem::path>;
    auto u = [](const char* s) { return P(platform::path_from_utf8(s)); };
    EXPECT_EQ(direct_app_paths({u("\\\\?\\C:\\Program Files\\Ombrel\\ombrel.exe"), std::nullopt,
                                u("\\\\?\\UNC\\server\\share\\xray.exe"), u("C:\\xray\\xray.exe"),
                                u("\\\\.\\pipe\\x")}),
              (std::vector<std::string>{"C:\\Program Files\\Ombrel\\ombrel.exe",
                                        "\\\\server\\share\\xray.exe", "C:\\xray\\xray.exe",
                                        "\\\\.\\pipe\\x"}));
}

}  // namespace
}  // namespace ombrel::svc
