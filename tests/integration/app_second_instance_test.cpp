// A second start of the client while the first runs: two real client processes. The second
// hands its arguments over and ends; the first brings its window forward, which its page
// learns as "app-visibility" true, and no second page is served. A start that cannot make
// the instance pipe ends with its reason.
#include <gtest/gtest.h>

#include <array>

#include "ombrel/platform/process.h"
#include "support/page_client.h"
#include "support/sandbox.h"

namespace ombrel::app {
namespace {

using namespace std::chrono_literals;

class AppSecondInstance : public testing::Test {
  protected:
    test::Sandbox sandbox;
    // Everything the client touches stays in the sandbox: its data, its pipes (the single
    // instance's among them), the registry's stand-in, and no update feed on the network.
    test::ScopedEnv home{"HOME", sandbox.path().string()};
    test::ScopedEnv data{"XDG_DATA_HOME", (sandbox / "data").string()};
    test::ScopedEnv pipes{"OMBREL_PIPE_DIR", sandbox.path().string()};
    test::ScopedEnv registry{"OMBREL_REGISTRY_DIR", sandbox.path().string()};
    test::ScopedEnv feed{"OMBREL_UPDATE_URL", "https://127.0.0.1:9/latest.json"};

    // The built client with the arguments, its output and errors going where they are told.
    static Result<platform::Process> start_client(
        std::vector<std::string> args, platform::StdioMode out = platform::StdioMode::null,
        platform::StdioMode err = platform::StdioMode::null) {
        platform::ProcessOptions options;
        options.program = test::client_exe();
        options.args = std::move(args);
        options.stdout_mode = out;
        options.stderr_mode = err;
        return platform::Process::spawn(options);
    }
};

TEST_F(AppSecondInstance, TheFirstComesForwardAndTheSecondEnds) {
    auto first = start_client({"--no-window"}, platform::StdioMode::pipe);
    ASSERT_TRUE(first) << first.error();
    auto out = first->take_stdout();
    ASSERT_TRUE(out);
    // "page: {url}" on its own line.
    std::string text;
    std::array<char, 512> buffer{};
    while (text.find('\n', text.find("page: ")) == std::string::npos) {
        auto n = out->read_some(buffer);
        ASSERT_TRUE(n && *n > 0) << "the client ended before it served its page";
        text.append(buffer.data(), *n);
    }
    const auto start = text.find("page: ") + 6;
    const std::string url = text.substr(start, text.find('\n', start) - start);
    const auto port = static_cast<std::uint16_t>(
        std::stoi(url.substr(url.find(':', 7) + 1)));
    test::PageSocket page(port, test::page_headers(port, test::page_cookie(port, url)));
    page.send({{"id", 1}, {"op", "listen"}, {"event", "app-visibility"}});
    while (page.receive(500ms)) {
    }  // the answer, and what a connecting page is told

    auto second = start_client({"--no-window", "--minimized", "ombrel://x"});
    ASSERT_TRUE(second) << second.error();
    auto code = second->wait_for(20s);
    ASSERT_TRUE(code && *code) << "the second start did not end";
    EXPECT_EQ(**code, 0u);

    bool shown = false;
    while (auto message = page.receive(5s)) {
        if ((*message)["event"] == "app-visibility" && (*message)["payload"] == true) {
            shown = true;
            break;
        }
    }
    EXPECT_TRUE(shown);
    (void)first->kill();
    (void)first->wait_for(10s);
}

// A pipe folder too deep for a socket's path (a socket's path holds at most 107 bytes): the
// client cannot make its instance pipe, says why on standard error and ends with the code of
// a failed start, rather than aborting on an exception.
TEST_F(AppSecondInstance, AnInstancePipeThatCannotBeMadeEndsTheStartWithItsReason) {
    const auto deep = sandbox / std::string(150, 'p');
    std::filesystem::create_directories(deep);
    test::ScopedEnv deep_pipes{"OMBREL_PIPE_DIR", deep.string()};

    auto client = start_client({"--no-window"}, platform::StdioMode::null, platform::StdioMode::pipe);
    ASSERT_TRUE(client) << client.error();
    auto err = client->take_stderr();
    ASSERT_TRUE(err);
    auto code = client->wait_for(20s);
    if (!code || !*code) (void)client->kill();
    ASSERT_TRUE(code && *code) << "the client did not end";
    EXPECT_EQ(**code, 101u);
    std::string text;
    std::array<char, 512> buffer{};
    while (auto n = err->read_some(buffer)) {
        if (*n == 0) break;
        text.append(buffer.data(), *n);
    }
    EXPECT_NE(text.find("failed to build app: single instance: File name too long (os error 36)\n"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace ombrel::app
