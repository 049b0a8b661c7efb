// Named-pipe behaviour that only Windows has: busy instances and the server's identity.
#include <gtest/gtest.h>

#include <future>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ombrel/platform/pipe.h"
#include "support/async.h"
#include "support/sandbox.h"

namespace ombrel::platform {
namespace {

std::string unique_name() {
    return "\\\\.\\pipe\\ombrel-wintest-" + std::to_string(std::random_device{}());
}

// Whether the listener's next accept hands over a connection.
std::future<bool> accept_one(test::IoThreads& io, PipeListener& listener) {
    return io.spawn([&listener]() -> boost::asio::awaitable<bool> {
        auto c = co_await listener.accept();
        co_return c.ok();
    });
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
    auto accepted = accept_one(io, *listener);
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
    auto accepted = accept_one(io, *listener);
    auto r = pipe_connect(io.executor(), name);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(accepted.get());
    // This test process is no LocalSystem process, so its server does not pass.
    auto privileged = r.value().peer_is_privileged();
    ASSERT_TRUE(privileged) << privileged.error();
    EXPECT_FALSE(*privileged);
}

// Wine does not enforce the first-instance flag, so what it shows is the count the flag is
// chosen by: the name is ours while any instance we made is open, connections included,
// and free again once the last one is closed.
TEST(PipeWin, ListenerHoldsTheNameWhileAnyOfItsInstancesIsOpen) {
    test::IoThreads io;
    std::string name = unique_name();
    auto listener =
        PipeListener::open(io.executor(), name, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012019b;;;IU)");
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_FALSE(listener->holds_instances());
    ASSERT_TRUE(listener->create_instance());
    EXPECT_TRUE(listener->holds_instances());

    auto accepted = io.spawn([&]() -> boost::asio::awaitable<std::optional<PipeStream>> {
        auto connection = co_await listener->accept();
        if (!connection) co_return std::nullopt;
        co_return std::move(*connection);
    });
    auto client = pipe_connect(io.executor(), name);
    ASSERT_TRUE(client.ok());
    auto served = accepted.get();
    ASSERT_TRUE(served);
    EXPECT_TRUE(listener->holds_instances());  // the connection is one of ours

    ASSERT_TRUE(listener->create_instance());
    listener->close();  // the waiting instance goes; the connection keeps the name
    EXPECT_TRUE(listener->holds_instances());
    {
        PipeStream moved = std::move(*served);
        moved.close();
        EXPECT_FALSE(listener->holds_instances());
        moved.close();  // closing twice counts once
    }
    EXPECT_FALSE(listener->holds_instances());

    ASSERT_TRUE(listener->create_instance());
    EXPECT_TRUE(listener->holds_instances());
    listener->close();
    EXPECT_FALSE(listener->holds_instances());
}

// A wait for a client that fails keeps its instance open until the next one is made: had it
// been closed first, as the last of ours, the name would have been free in between.
TEST(PipeWin, FailedAcceptKeepsTheNameUntilTheNextInstanceIsMade) {
    using namespace boost::asio::experimental::awaitable_operators;
    test::IoThreads io;
    std::string name = unique_name();
    auto listener =
        PipeListener::open(io.executor(), name, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012019b;;;IU)");
    ASSERT_TRUE(listener && listener->create_instance());
    auto failed = io.spawn([&]() -> boost::asio::awaitable<bool> {
        // No client comes: the timer's end cancels the accept.
        boost::asio::steady_timer now(co_await boost::asio::this_coro::executor);
        auto outcome = co_await (listener->accept() || now.async_wait(boost::asio::use_awaitable));
        co_return outcome.index() == 1;
    });
    ASSERT_TRUE(failed.get());
    EXPECT_TRUE(listener->holds_instances());

    ASSERT_TRUE(listener->create_instance());
    auto accepted = accept_one(io, *listener);
    auto client = pipe_connect(io.executor(), name);
    ASSERT_TRUE(client.ok()) << client.error().text;
    EXPECT_TRUE(accepted.get());
    client.value().close();
    listener->close();
    EXPECT_FALSE(listener->holds_instances());
}

TEST(PipeWin, BadSecurityDescriptorIsRefused) {
    test::IoThreads io;
    auto listener = PipeListener::open(io.executor(), unique_name(), "D:P(not sddl)");
    ASSERT_FALSE(listener);
    EXPECT_NE(listener.error().find("(os error "), std::string::npos) << listener.error();
}

}  // namespace
}  // namespace ombrel::platform
