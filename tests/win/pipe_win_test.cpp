// Named-pipe behaviour that only Windows has: busy instances and the server's identity.
#include <gtest/gtest.h>

#include <random>

#include "ombrel/platform/pipe.h"
#include "support/async.h"
#include "support/sandbox.h"

namespace ombrel::platform {
namespace {

std::string unique_name() {
    return "\\\\.\\pipe\\ombrel-wintest-" + std::to_string(std::random_device{}());
}

TEST(PipeWin, NameIsUsedAsGiven) {
    EXPECT_EQ(pipe_path("\\\\.\\pipe\\ombrel-service"), "\\\\.\\pipe\\ombrel-service");
    EXPECT_EQ(pipe_path("ombrel-service"), "\\\\.\\pipe\\ombrel-service");
}

TEST(PipeWin, PipeWithoutAFreeInstanceIsBusy) {
    test::IoThreads io;
    std::string name = unique_name();
    auto listener =
        PipeListener::open(io.executor(), name, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012019b;;;IU)");
    ASSERT_TRUE(listener) << listener.error();
    ASSERT_TRUE(listener->create_instance());
    auto accepted = io.spawn([&]() -> boost::asio::awaitable<bool> {
        auto c = co_await listener->accept();
        co_return c.ok();
    });
    auto first = pipe_connect(io.executor(), name);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(accepted.get());
    // The only instance is taken and no new one was made.
    auto second = pipe_connect(io.executor(), name);
    ASSERT_FALSE(second.ok());
    const auto& e = second.error();
    if (test::under_wine()) {
        // Wine reports a pipe without a listening instance as missing.
        EXPECT_EQ(e.kind, PipeConnectFailure::not_found);
    } else {
        EXPECT_EQ(e.kind, PipeConnectFailure::busy);
        EXPECT_EQ(e.os_code, 231);  // ERROR_PIPE_BUSY
    }
}

TEST(PipeWin, ServerIdentityCanBeChecked) {
    test::IoThreads io;
    std::string name = unique_name();
    auto listener =
        PipeListener::open(io.executor(), name, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012019b;;;IU)");
    ASSERT_TRUE(listener && listener->create_instance());
    auto accepted = io.spawn([&]() -> boost::asio::awaitable<bool> {
        auto c = co_await listener->accept();
        co_return c.ok();
    });
    auto r = pipe_connect(io.executor(), name);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(accepted.get());
    // This test process is no LocalSystem process, so its server does not pass.
    auto privileged = r.value().peer_is_privileged();
    ASSERT_TRUE(privileged) << privileged.error();
    EXPECT_FALSE(*privileged);
}

TEST(PipeWin, BadSecurityDescriptorIsRefused) {
    test::IoThreads io;
    auto listener = PipeListener::open(io.executor(), unique_name(), "D:P(not sddl)");
    ASSERT_FALSE(listener);
    EXPECT_NE(listener.error().find("(os error "), std::string::npos) << listener.error();
}

}  // namespace
}  // namespace ombrel::platform
