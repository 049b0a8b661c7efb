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

// The program finds its install folder through the environment it inherits, except under
// Wine (see ServiceSandbox).
test::ServiceSandbox::Base base() {
    return test::under_wine() ? test::ServiceSandbox::Base::program_files
                              : test::ServiceSandbox::Base::sandbox;
}

platform::Process run_service_program(std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.program = test::service_exe();
    o.args = std::move(args);
    auto p = platform::Process::spawn(o);
    if (!p) throw std::runtime_error(p.error());
    return std::move(*p);
}

TEST(ServiceConsole, AnswersEveryRequestOnItsPipe) {
    test::ServiceSandbox box(base());
    box.control("exit=1");  // sing-box gives up at once: the start fails quickly
    auto service = run_service_program({"console", "ignored further argument"});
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
    test::ServiceSandbox box(base());
    for (auto args : {std::vector<std::string>{}, {"help"}, {"Console"}, {""}}) {
        auto service = run_service_program(args);
        auto code = service.wait_for(std::chrono::seconds(10));
        ASSERT_TRUE(code && *code);
        EXPECT_EQ(**code, 1u);
    }
    EXPECT_TRUE(box.logged("error: usage: ombrel-svc install | uninstall | run"));
}

}  // namespace
}  // namespace ombrel::service
