#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/common/channels.h"
#include "support/sandbox.h"

namespace ombrel {
namespace {

namespace asio = boost::asio;

// Runs the runtime on a thread of its own for the scope's life, so receivers wait while
// other threads send.
class RuntimeThread {
  public:
    explicit RuntimeThread(asio::io_context& io)
        : io_(io), work_(asio::make_work_guard(io)), thread_([&io] { io.run(); }) {}
    ~RuntimeThread() {
        work_.reset();
        io_.stop();
    }

  private:
    asio::io_context& io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::jthread thread_;
};

// Starts a wait for the receiver's next change; `*result` is set when it completes.
template <class T>
void spawn_changed(asio::io_context& io, LatestReceiver<T>& rx, std::optional<bool>* result) {
    *result = std::nullopt;
    asio::co_spawn(
        io, [&rx, result]() -> asio::awaitable<void> { *result = co_await rx.changed(); },
        asio::detached);
    io.restart();
    io.poll();
}

TEST(LatestChannel, WakesOnlyForADifferentValueAndEndsWithTheSender) {
    asio::io_context io;
    auto [tx, rx] = make_latest_channel<int>(7);
    std::optional<bool> woke;

    // The initial value counts as seen.
    spawn_changed(io, rx, &woke);
    EXPECT_FALSE(woke);
    EXPECT_EQ(rx.latest(), 7);

    tx.send(7);  // equal to the held value: nobody wakes
    io.poll();
    EXPECT_FALSE(woke);

    EXPECT_EQ(rx.poll_changed(), std::nullopt);

    tx.send(8);
    io.poll();
    EXPECT_EQ(woke, true);
    EXPECT_EQ(rx.poll_changed(), true);  // looking does not mark the value seen
    EXPECT_EQ(rx.latest(), 8);
    EXPECT_EQ(rx.poll_changed(), std::nullopt);

    // Two changes that return to the seen value still count as newer.
    tx.send(9);
    tx.send(8);
    spawn_changed(io, rx, &woke);
    EXPECT_EQ(woke, true);
    EXPECT_EQ(rx.latest(), 8);

    // An unseen value is delivered before the end; then the end.
    tx.send(10);
    { auto gone = std::move(tx); }
    spawn_changed(io, rx, &woke);
    EXPECT_EQ(woke, true);
    EXPECT_EQ(rx.latest(), 10);
    spawn_changed(io, rx, &woke);
    EXPECT_EQ(woke, false);
    EXPECT_EQ(rx.poll_changed(), false);
}

TEST(LatestChannel, ASenderGoingAwayWakesAWaitingReceiver) {
    asio::io_context io;
    auto channel = make_latest_channel<std::string>("");
    auto rx = std::move(channel.second);
    std::optional<bool> woke;
    spawn_changed(io, rx, &woke);
    EXPECT_FALSE(woke);
    { auto gone = std::move(channel.first); }
    io.poll();
    EXPECT_EQ(woke, false);
}

TEST(LatestChannel, UsesTheGivenEquality) {
    asio::io_context io;
    auto same_length = [](const std::string& a, const std::string& b) {
        return a.size() == b.size();
    };
    auto [tx, rx] = make_latest_channel<std::string>("ab", same_length);
    std::optional<bool> woke;
    spawn_changed(io, rx, &woke);
    tx.send("cd");
    io.poll();
    EXPECT_FALSE(woke);
    EXPECT_EQ(rx.latest(), "cd");  // the value is still replaced
    tx.send("abc");
    io.poll();
    EXPECT_EQ(woke, true);
}

TEST(LatestChannel, AReceiverOnTheRuntimeNeverMissesTheLastValueFromAnotherThread) {
    asio::io_context io;
    auto channel = make_latest_channel<int>(0);
    auto rx = std::move(channel.second);
    int last = -1;
    std::atomic<bool> ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (co_await rx.changed()) last = rx.latest();
            ended = true;
        },
        asio::detached);
    {
        RuntimeThread runtime(io);
        std::jthread sender([tx = std::move(channel.first)] {
            for (int i = 1; i <= 5000; ++i) tx.send(i);
        });  // the sender is gone with the thread's lambda
        sender.join();
        EXPECT_TRUE(test::wait_for([&] { return ended.load(); }));
    }
    EXPECT_EQ(last, 5000);
}

TEST(UnboundedChannel, DeliversInOrderFromEverySenderThenEnds) {
    asio::io_context io;
    auto channel = make_unbounded_channel<std::pair<int, int>>();
    auto rx = std::move(channel.second);
    constexpr int kThreads = 4, kEach = 1000;
    std::vector<int> next(kThreads, 0);
    int received = 0;
    bool in_order = true;
    std::atomic<bool> ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await rx.receive()) {
                in_order = in_order && item->second == next[item->first]++;
                ++received;
            }
            ended = true;
        },
        asio::detached);
    {
        RuntimeThread runtime(io);
        {
            std::vector<std::jthread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([t, tx = channel.first] {
                    for (int i = 0; i < kEach; ++i) tx.send({t, i});
                });
            auto gone = std::move(channel.first);  // the threads hold the last senders
        }
        EXPECT_TRUE(test::wait_for([&] { return ended.load(); }));
    }
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received, kThreads * kEach);
}

TEST(UnboundedChannel, SendsAfterTheReceiverIsGoneAreDropped) {
    auto [tx, rx] = make_unbounded_channel<std::string>();
    tx.send("kept");
    EXPECT_EQ(rx.try_receive(), "kept");
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    { auto gone = std::move(rx); }
    tx.send("dropped");  // returns at once, no error, nothing kept
}

}  // namespace
}  // namespace ombrel
