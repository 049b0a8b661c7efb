// A second start of the client while the first runs: two real client processes. The second
// hands its arguments over and ends; the first brings its window forward, which its page
// learns as "app-visibility" true, and no second page is served.
#include <gtest/gtest.h>

#include <array>

#include "ombrel/platform/process.h"
#include "support/page_client.h"
#include "support/sandbox.h"

namespace ombrel::app {
namespace {

using namespace std::chrono_literals;

TEST(AppSecondInstance, TheFirstComesForwardAndTheSecondEnds) {
    test::Sandbox sandbox;
    // Everything the client touches stays in the sandbox: its data, its pipes (the single
    // instance's among them), the registry's stand-in, and no update feed on the network.
    test::ScopedEnv home{"HOME", sandbox.path().string()};
    test::ScopedEnv data{"XDG_DATA_HOME", (sandbox / "data").string()};
    test::ScopedEnv pipes{"OMBREL_PIPE_DIR", sandbox.path().string()};
    test::ScopedEnv registry{"OMBREL_REGISTRY_DIR", sandbox.path().string()};
    test::ScopedEnv feed{"OMBREL_UPDATE_URL", "https://127.0.0.1:9/latest.json"};

    platform::ProcessOptions first_options;
    first_options.program = test::client_exe();
    first_options.args = {"--no-window"};
    first_options.stdout_mode = platform::StdioMode::pipe;
    auto first = platform::Process::spawn(first_options);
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

    platform::ProcessOptions second_options;
    second_options.program = test::client_exe();
    second_options.args = {"--no-window", "--minimized", "ombrel://x"};
    auto second = platform::Process::spawn(second_options);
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

}  // namespace
}  // namespace ombrel::app
