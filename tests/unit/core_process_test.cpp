#include "core/core_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/local_ports.h"
#include "http/http_client.h"
#include "ombrel/platform/os_error.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/tcp.h"
#include "store/log.h"
#include "support/core_dirs.h"
#include "support/sandbox.h"

namespace ombrel::core {
namespace {

using namespace http;
using namespace store;

using namespace std::chrono_literals;
using test::Sandbox;

// The ring's lines without their time stamps ("2025-03-07 09:05:01Z ").
std::vector<std::string> messages(const LogBuffer& ring) {
    std::vector<std::string> out;
    for (const auto& line : ring.lines()) out.push_back(line.substr(21));
    return out;
}

bool accepts(std::uint16_t port) {
    return platform::loopback_connects(port, 2s);
}

// A configuration with one inbound at the port, as far as the fake core reads it.
json::Value listening_on(std::uint16_t port) {
    return {{"inbounds", json::Value::array({{{"port", port}, {"protocol", "socks"}}})}};
}

// The core's words for a port it could not bind, whatever the system's text after them.
TEST(CoreOutput, APortTheCoreCouldNotBindIsReadFromItsWords) {
    const struct {
        const char* line;
        std::optional<std::uint16_t> port;
    } cases[] = {
        // The core on Linux, within its chain of causes.
        {"Failed to start: main: failed to start server > app/proxyman/inbound: failed to "
         "listen TCP on 10808 > transport/internet: failed to listen on address: "
         "127.0.0.1:10808 > listen tcp 127.0.0.1:10808: bind: address already in use",
         10808},
        // On Windows, in the system's language, and for a port the system will not give.
        {"Failed to start: main: failed to start server > listen tcp 127.0.0.1:51234: bind: "
         "Only one usage of each socket address (protocol/network address/port) is normally "
         "permitted.",
         51234},
        {"listen tcp 127.0.0.1:50000: bind: An attempt was made to access a socket in a way "
         "forbidden by its access permissions.",
         50000},
        // A configuration it could not read says nothing of a port.
        {"main: failed to read config files: [stdin:] > infra/conf: failed to load inbound "
         "detour config. > infra/conf: unknown config id: socksx",
         std::nullopt},
        // Not a failed bind of a loopback port.
        {"listen tcp 127.0.0.1:10808: listen: too many open files", std::nullopt},
        {"listen tcp [::1]:10808: bind: address already in use", std::nullopt},
        {"listen tcp 127.0.0.1:99999: bind: address already in use", std::nullopt},
        {"listen tcp 127.0.0.1:: bind: address already in use", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(unbound_port_in(c.line), c.port) << c.line;
}

TEST(StartCore, TheCoreSeesItsCommandLineFolderEnvironmentAndConfiguration) {
    Sandbox box;
    auto dir = test::fake_core_dir(box, {{"env_names", {"OMBREL_CORE_TEST_MARK"}}});
    test::ScopedEnv mark("OMBREL_CORE_TEST_MARK", "from the client");
    test::ScopedEnv stale("XRAY_LOCATION_ASSET", "somewhere else");
    json::Value config = {{"outbounds", json::Value::array({{{"protocol", "freedom"}}})},
                          {"log", {{"loglevel", "warning"}}},
                          {"remark", "Zürich \"1\""}};

    auto core = start_core(dir, config, std::make_shared<LogBuffer>(), "core");
    ASSERT_TRUE(core) << core.error();
    ASSERT_TRUE(test::wait_for([&] { return !test::fake_core_seen(dir).is_null(); }));
    auto seen = test::fake_core_seen(dir);
    stop_core(std::move(core).value());

    EXPECT_EQ(seen["args"], json::Value::array({"run", "-c", "stdin:"}));
    EXPECT_TRUE(
        std::filesystem::equivalent(platform::path_from_utf8(seen["cwd"].get<std::string>()), dir));
    EXPECT_EQ(seen["env"]["XRAY_LOCATION_ASSET"], platform::path_to_utf8(dir));
    EXPECT_EQ(seen["env"]["OMBREL_CORE_TEST_MARK"], "from the client");
    // One compact JSON text, then the end of the input (the fake reads up to it).
    EXPECT_EQ(seen["stdin"], json::to_compact(config));
}

TEST(StartCore, OutputLinesAreLoggedWithTheTag) {
    struct Case {
        const char* name;
        json::Value script;
        std::vector<std::string> stdout_lines;  // in order
        std::vector<std::string> stderr_lines;
    } cases[] = {
        {"line ends",
         {{"stdout", "one\r\ntwo\n\nthree\rstill three\n"}},
         {"[probe] one", "[probe] two", "[probe] ", "[probe] three\rstill three"},
         {}},
        {"last line without a line feed",
         {{"stdout", "first\nlast"}, {"stderr", "warning: x"}},
         {"[probe] first", "[probe] last"},
         {"[probe] warning: x"}},
        {"bytes that are not UTF-8 do not stop the logging",
         {{"stdout_hex", "6f6bff0a6166746572c30a656e640a"}},
         {"[probe] ok\xEF\xBF\xBD", "[probe] after\xEF\xBF\xBD", "[probe] end"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        auto script = c.script;
        script["exit"] = 0;
        auto ring = std::make_shared<LogBuffer>();
        auto core = start_core(test::fake_core_dir(box, script), {}, ring, "probe");
        ASSERT_TRUE(core) << core.error();
        std::size_t want = c.stdout_lines.size() + c.stderr_lines.size();
        EXPECT_TRUE(test::wait_for([&] { return ring->lines().size() >= want; }));
        test::wait_for([&] { return ring->lines().size() > want; }, 100ms);

        auto logged = messages(*ring);
        std::vector<std::string> from_stdout, from_stderr;
        for (const auto& line : logged) {
            bool err = std::find(c.stderr_lines.begin(), c.stderr_lines.end(), line) !=
                       c.stderr_lines.end();
            (err ? from_stderr : from_stdout).push_back(line);
        }
        EXPECT_EQ(from_stdout, c.stdout_lines);
        EXPECT_EQ(from_stderr, c.stderr_lines);
    }
}

TEST(StartCore, AVeryLongLineIsCutWhereTheLogCutsIt) {
    Sandbox box;
    std::string long_line(kMaxLogMessageBytes * 4, 'x');
    auto ring = std::make_shared<LogBuffer>();
    auto core = start_core(test::fake_core_dir(box, {{"stdout", long_line + "\nnext\n"}}), {}, ring,
                           "core");
    ASSERT_TRUE(core) << core.error();
    ASSERT_TRUE(test::wait_for([&] { return ring->lines().size() >= 2; }));
    auto logged = messages(*ring);
    EXPECT_EQ(logged[0].substr(0, 10), "[core] xxx");
    EXPECT_LE(logged[0].size(), kMaxLogMessageBytes + 3);
    EXPECT_EQ(logged[0].substr(logged[0].size() - 3), "\xE2\x80\xA6");  // the log's cut mark
    EXPECT_EQ(logged[1], "[core] next");
}

TEST(StartCore, AMissingCoreGivesTheSystemsText) {
    Sandbox box;
    auto core = start_core(box.path(), {}, std::make_shared<LogBuffer>(), "core");
    ASSERT_FALSE(core);
    // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
    EXPECT_EQ(core.error(), "core_start:" + platform::os_error_text(2));
}

TEST(StartCore, ACoreThatExitsUnreadDoesNotStallOrEndTheClient) {
    Sandbox box;
    // Far more than a pipe holds, so that the write meets the closed pipe.
    json::Value config = {{"padding", std::string(4 << 20, 'p')}};
    auto core = start_core(test::fake_core_dir(box, {{"read_stdin", false}, {"exit", 5}}), config,
                           std::make_shared<LogBuffer>(), "core");
    ASSERT_TRUE(core) << core.error();
    std::optional<std::uint32_t> code;
    EXPECT_TRUE(test::wait_for([&] {
        auto exited = core->try_wait();
        if (exited) code = *exited;
        return code.has_value();
    }));
    EXPECT_EQ(code, 5u);
}

TEST(StartCore, ACoreThatPrintsMuchBeforeReadingGetsItsConfiguration) {
    Sandbox box;
    // Both far more than a pipe holds: neither side may wait for the other.
    std::string output(1 << 20, 'o');
    json::Value config = {{"padding", std::string(1 << 20, 'p')}};
    auto ring = std::make_shared<LogBuffer>();
    auto dir = test::fake_core_dir(box, {{"stdout_before_read", output + "\n"}, {"exit", 0}});
    auto started = std::make_shared<std::promise<Result<CoreChild>>>();
    auto done = started->get_future();
    std::thread([=] { started->set_value(start_core(dir, config, ring, "core")); }).detach();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    auto core = done.get();
    ASSERT_TRUE(core) << core.error();
    ASSERT_TRUE(test::wait_for([&] { return !test::fake_core_seen(dir).is_null(); }));
    EXPECT_EQ(test::fake_core_seen(dir)["stdin"], json::to_compact(config));
}

// The fake core's modes that later tests lean on: a late listener and scripted counters.
TEST(FakeCore, ListensLateAndServesScriptedCounters) {
    Sandbox box;
    auto ports = pick_free_ports(2);
    ASSERT_EQ(ports.size(), 2u);
    json::Value config = listening_on(ports[0]);
    config["metrics"] = {{"listen", "127.0.0.1:" + std::to_string(ports[1])}};
    auto script = json::Value{{"listen_after_ms", 300},
                              {"metrics", json::Value::array({{10, 20}, {15, 40}})}};
    auto core =
        start_core(test::fake_core_dir(box, script), config, std::make_shared<LogBuffer>(), "core");
    ASSERT_TRUE(core) << core.error();
    EXPECT_FALSE(platform::loopback_connects(ports[0], 100ms));
    ASSERT_TRUE(test::wait_for([&] { return accepts(ports[0]) && accepts(ports[1]); }));

    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(ports[1]) + "/debug/vars";
    for (auto [up, down] : {std::pair{10, 20}, {15, 40}, {15, 40}}) {
        auto reply = http_client(std::nullopt, 5s).get(request);
        ASSERT_TRUE(reply) << reply.error().text;
        auto vars = json::parse(reply->body);
        ASSERT_TRUE(vars) << reply->body;
        EXPECT_EQ((*vars)["stats"]["outbound"]["proxy"]["uplink"], up);
        EXPECT_EQ((*vars)["stats"]["outbound"]["proxy"]["downlink"], down);
    }
}

TEST(StopCore, EveryWayOfEndingACoreEndsIt) {
    Sandbox box;
    auto dir = test::fake_core_dir(box, json::Value::object());
    auto log = std::make_shared<LogBuffer>();
    auto start = [&](std::uint16_t port) {
        auto core = start_core(dir, listening_on(port), log, "core");
        EXPECT_TRUE(core) << core.error();
        EXPECT_TRUE(test::wait_for([&] { return accepts(port); }));
        return std::move(core).value();
    };
    auto ports = pick_free_ports(4);
    ASSERT_EQ(ports.size(), 4u);

    // Whether a core has ended is asked of its process, not its port: once free, the port
    // may go to another program at once.
    const auto gone = [](std::uint32_t pid) { return !test::process_alive(pid); };

    // stop_core waits: the core is gone when it returns.
    CoreChild first = start(ports[0]);
    const std::uint32_t first_pid = first.pid();
    stop_core(std::move(first));
    EXPECT_TRUE(gone(first_pid));

    // Dropping the record ends the core without waiting.
    std::uint32_t dropped_pid = 0;
    {
        auto dropped = start(ports[1]);
        dropped_pid = dropped.pid();
    }
    EXPECT_TRUE(test::wait_for([&] { return gone(dropped_pid); }));

    // Replacing it ends the one replaced, and only that one.
    std::optional<CoreChild> slot = start(ports[2]);
    const std::uint32_t replaced_pid = slot->pid();
    slot = start(ports[3]);
    EXPECT_TRUE(test::wait_for([&] { return gone(replaced_pid); }));
    EXPECT_FALSE(gone(slot->pid()));

    // The pending hold ends it from elsewhere, and is harmless once the core is gone.
    PendingCore pending = slot->pending();
    EXPECT_EQ(pending.pid(), slot->pid());
    kill_process(pending);
    EXPECT_TRUE(test::wait_for([&] { return gone(pending.pid()); }));
    stop_core(std::move(*slot));
    slot.reset();
    kill_process(pending);
}

TEST(StartCore, TheCoreEndsWithTheClient) {
    Sandbox box;
    auto dir = test::fake_core_dir(box, json::Value::object());
    std::uint16_t port = pick_free_port();
    platform::ProcessOptions options;
    options.program = test::fakes_dir() / platform::exe_name("core_parent");
    options.args = {platform::path_to_utf8(dir), std::to_string(port)};
    options.stdout_mode = platform::StdioMode::pipe;
    auto client = platform::Process::spawn(options);
    ASSERT_TRUE(client) << client.error();
    auto out = client->take_stdout();
    std::string said;
    char buffer[256];
    while (said.find('\n') == std::string::npos) {
        auto n = out->read_some(buffer);
        if (!n || *n == 0) break;
        said.append(buffer, *n);
    }
    ASSERT_EQ(said.substr(0, 7), "started") << said;  // a line end of either system follows
    ASSERT_TRUE(test::wait_for([&] { return accepts(port); }));

    ASSERT_TRUE(client->kill());
    ASSERT_TRUE(client->wait());
    EXPECT_TRUE(test::wait_for([&] { return !accepts(port); }));
}

}  // namespace
}  // namespace ombrel::core
