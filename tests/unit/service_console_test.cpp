// The service program in its foreground mode, on its real pipe name.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include "ombrel/common/service_protocol.h"
#include "ombrel/platform/process.h"
#include "support/async.h"
#include "support/service_sandbox.h"

namespace ombrel::service {
namespace {

TEST(ServiceConsole, AnswersEveryRequestOnItsPipe) {
    test::ServiceSandbox box;
    box.control("exit=1");  // sing-box gives up at once: the start fails quickly
    auto service = test::start_service_program({"console", "ignored further argument"});
    {
        test::IoThreads io(1);
        test::LineClient client(io.executor(), std::string(kPipeName));
        EXPECT_EQ(client.ask("{\"cmd\":\"hello\"}\n"), "{\"ok\":true,\"version\":\"0.1.2\"}");
        EXPECT_EQ(client.ask("{\"cmd\":\"status\"}\n"),
                  "{\"kill_switch\":false,\"ok\":true,\"running\":false,\"socks_port\":0}");
        EXPECT_EQ(client.ask("{\"cmd\":\"start\",\"socks_port\":17808}\n"),
                  "{\"error\":\"tun_failed\",\"ok\":false}");
        EXPECT_EQ(client.ask("{\"cmd\":\"stop\"}\n"), "{\"ok\":true}");
        EXPECT_EQ(client.ask("{\"cmd\":\"exit\"}\n"),
                  "{\"error\":\"unknown command\",\"ok\":false}");
        EXPECT_EQ(box.runs().size(), 1u);
    }
#ifdef _WIN32
    // Ctrl+C cannot be sent to it here; it is ended, and its child with it.
    ASSERT_TRUE(service.kill());
    EXPECT_TRUE(service.wait_for(std::chrono::seconds(10)).value_or(std::nullopt));
#else
    ASSERT_EQ(::kill(static_cast<pid_t>(service.pid()), SIGINT), 0);
    auto code = service.wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, 0u);
    EXPECT_TRUE(box.logged("service stopped"));
#endif
    EXPECT_TRUE(box.logged("service 0.1.2 started"));
    EXPECT_TRUE(box.logged("tunnel stopped by the app"));
}

TEST(ServiceConsole, MissingOrUnknownWordIsAUsageError) {
    test::ServiceSandbox box;
    for (auto args : {std::vector<std::string>{},
                      {""},
                      {"help"},
                      {"Console"},
                      {"Install"},
                      {"RUN"},
                      {"uninstall ", "uninstall"}}) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        auto service = test::start_service_program(args);
        EXPECT_EQ(test::exit_code(service), 1u);
    }
    auto lines = test::split_lines(box.log());
    ASSERT_EQ(lines.size(), 7u);
    for (const auto& line : lines)
        EXPECT_EQ(line.substr(line.find(' ') + 1),
                  "error: usage: ombrel-svc install | uninstall | run");
}

}  // namespace
}  // namespace ombrel::service
