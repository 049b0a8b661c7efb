/*
 * Exercises the named-pipe transport: PipeListener::open binds a listener to an executor,
 * create_instance makes one connectable server instance, accept yields a PipeStream for it, and
 * pipe_connect gives the client end. The tests call create_instance before each accept and before
 * a client may connect, so serving several clients takes one instance per client. Streams have
 * blocking read_some/write_all and coroutine async_read_some/async_write_all, and a read of zero
 * bytes means the peer closed. The fixture gives every test a fresh pipe name, a sandbox exported
 * as OMBREL_PIPE_DIR, and io threads that run the spawned coroutines.
 */
#include "ombrel/platform/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ombrel/platform/process_info.h"
#include "support/async.h"
#include "support/sandbox.h"

namespace ombrel::platform {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// A process-wide counter is appended after the random_device value, so two names taken in one run
// differ even if the random value repeats.
std::string unique_pipe_name() {
    static std::atomic<int> n{0};
    return "\\\\.\\pipe\\ombrel-test-" + std::to_string(std::random_device{}()) + "-" +
           std::to_string(n++);
}

// A failed connect becomes an exception carrying the failure's text, which gtest then reports as a
// failure of the test body.
PipeStream connect_or_fail(const asio::any_io_executor& ex, const std::string& name) {
    auto r = pipe_connect(ex, name);
    if (!r) throw std::runtime_error(r.error().text);
    return std::move(r.value());
}

// Reads until the peer ends the stream (blocking).
std::string read_to_end(PipeStream& s) {
    std::string all;
    char buf[7];  // small on purpose: data arrives in several reads
    for (;;) {
        auto n = s.read_some(buf);
        // An error is thrown rather than returned, so a broken stream cannot be mistaken for a
        // short read.
        if (!n) throw std::runtime_error(n.error());
        if (*n == 0) return all;
        all.append(buf, *n);
    }
}

// This is the coroutine twin of read_to_end, with the same small buffer and the same zero-byte end
// condition.
awaitable<std::string> async_read_to_end(PipeStream& s) {
    std::string all;
    char buf[7];
    for (;;) {
        auto n = co_await s.async_read_some(buf);
        if (!n) throw std::runtime_error(n.error());
        if (*n == 0) co_return all;
        all.append(buf, *n);
    }
}

class PipeTest : public ::testing::Test {
  protected:
    test::Sandbox sandbox;
    // Members are built in declaration order, so the sandbox exists before its path is exported,
    // and the name is fixed before any test body opens the listener.
    test::ScopedEnv pipe_dir{"OMBREL_PIPE_DIR", sandbox.path().string()};
    std::string name = unique_pipe_name();
    test::IoThreads io;  // last: its threads stop before the members above go
};

TEST_F(PipeTest, ClientDataArrivesWholeAndClientCloseEndsServerStream) {
    // create_instance must come before the client connects; without an instance the connect fails
    // as not_found, as a later test shows.
    auto listener = PipeListener::open(io.executor(), name, "D:P(A;;GA;;;SY)(A;;GA;;;OW)");
    ASSERT_TRUE(listener) << listener.error();
    ASSERT_TRUE(listener->create_instance());
    // spawn hands back a future for the coroutine's result, which the test thread waits on below.
    auto served = io.spawn([&]() -> awaitable<std::string> {
        auto conn = co_await listener->accept();
        if (!conn) throw std::runtime_error(conn.error());
        co_return co_await async_read_to_end(*conn);
    });
    PipeStream client = connect_or_fail(io.executor(), name);
    std::string big(100000, 'x');  // more than one pipe buffer
    ASSERT_TRUE(client.write_all("hello " + big));
    // Closing the client is what makes the server's read loop see zero bytes and return; without
    // it, served would never become ready.
    client.close();
    // Wine's pipes move the data through its server, slow on a busy machine.
    ASSERT_EQ(served.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(served.get(), "hello " + big);
}

TEST_F(PipeTest, ServerReplyReachesClientAndServerCloseEndsItsStream) {
    auto listener = PipeListener::open(io.executor(), name, "D:P(A;;GA;;;SY)(A;;GA;;;OW)");
    ASSERT_TRUE(listener);
    ASSERT_TRUE(listener->create_instance());
    auto served = io.spawn([&]() -> awaitable<void> {
        auto conn = co_await listener->accept();
        if (!conn) throw std::runtime_error(conn.error());
        // Each end names the process at the other (here both are this one).
        auto peer = conn->peer_process_id();
        // A missing peer id, or one that is not this process, throws, and served.get() at the end
        // rethrows it into the test.
        if (!peer || *peer != current_process_id()) throw std::runtime_error("the client's process is not named");
        char buf[16];
        auto n = co_await conn->async_read_some(buf);
        if (!n || *n == 0) throw std::runtime_error("no request");
        co_await conn->async_write_all(std::string(buf, *n) + " back\n");
        conn->close();
    });
    PipeStream client = connect_or_fail(io.executor(), name);
    // The client end can name its peer too, and here the server is this same process.
    auto server_pid = client.peer_process_id();
    ASSERT_TRUE(server_pid) << server_pid.error();
    EXPECT_EQ(*server_pid, current_process_id());
    ASSERT_TRUE(client.write_all("ping"));
    // This returns only after the server's close() ends the stream, so the whole reply is
    // compared.
    EXPECT_EQ(read_to_end(client), "ping back\n");
    served.get();
}

TEST_F(PipeTest, ConnectWithoutServerIsNotFound) {
    auto r = pipe_connect(io.executor(), name);
    // On failure the result carries a kind, the OS code and a text; the text must contain the code
    // as "(os error 2)".
    auto* e = r ? nullptr : &r.error();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, PipeConnectFailure::not_found);
    EXPECT_EQ(e->os_code, 2);  // ENOENT and ERROR_FILE_NOT_FOUND agree
    EXPECT_NE(e->text.find("(os error 2)"), std::string::npos) << e->text;
}

TEST_F(PipeTest, SeveralClientsAtOnceEachHaveTheirOwnConnection) {
    auto listener = PipeListener::open(io.executor(), name, "D:P(A;;GA;;;SY)(A;;GA;;;OW)");
    ASSERT_TRUE(listener);
    // The server: every connection echoes what it reads, prefixed by its own number.
    auto server = io.spawn([&]() -> awaitable<void> {
        // Not inside the co_spawn call below: GCC 12 mishandles temporaries that share a
        // full-expression with co_await.
        auto ex = co_await asio::this_coro::executor;
        // A new instance is made before each accept, so three turns of the loop serve exactly
        // three clients.
        for (int i = 0; i < 3; ++i) {
            if (!listener->create_instance()) throw std::runtime_error("create");
            auto conn = co_await listener->accept();
            if (!conn) throw std::runtime_error(conn.error());
            // Each connection moves into its own detached coroutine, so the loop can go straight
            // back to creating the next instance; i is captured to fix that connection's prefix.
            asio::co_spawn(
                ex,
                [c = std::move(*conn), i]() mutable -> awaitable<void> {
                    char buf[64];
                    for (;;) {
                        auto n = co_await c.async_read_some(buf);
                        // The handler ends on an error or on the client closing, whichever comes
                        // first.
                        if (!n || *n == 0) co_return;
                        co_await c.async_write_all(std::to_string(i) + std::string(buf, *n));
                    }
                },
                asio::detached);
        }
    });
    std::vector<PipeStream> clients;
    for (int i = 0; i < 3; ++i) {
        // The next instance may not exist yet; a client retries a busy or missing pipe.
        ASSERT_TRUE(test::wait_for([&] {
            auto r = pipe_connect(io.executor(), name);
            if (!r.ok()) return false;
            clients.push_back(std::move(r.value()));
            return true;
        }));
    }
    // This returns once all three connections are accepted; their handlers keep running detached.
    server.get();
    for (int round = 0; round < 2; ++round) {
        // Clients are served in reverse order, so a reply's prefix proves which connection
        // answered: in round 0, client 2 writes "m0" and expects "2m0".
        for (int i = 2; i >= 0; --i) {
            std::string msg = "m" + std::to_string(round);
            ASSERT_TRUE(clients[i].write_all(msg));
            char buf[64];
            auto n = clients[i].read_some(buf);
            ASSERT_TRUE(n);
            EXPECT_EQ(std::string(buf, *n), std::to_string(i) + msg);
        }
    }
}

TEST_F(PipeTest, CancelledAcceptFailsAndTheListenerServesAgain) {
    auto listener = PipeListener::open(io.executor(), name, "D:P(A;;GA;;;SY)(A;;GA;;;OW)");
    ASSERT_TRUE(listener);
    ASSERT_TRUE(listener->create_instance());
    // The signal is bound to the spawned coroutine's cancellation slot, so emitting it cancels the
    // pending accept.
    asio::cancellation_signal signal;
    std::promise<std::string> outcome;
    asio::co_spawn(
        io.executor(),
        [&]() -> awaitable<void> {
            auto conn = co_await listener->accept();
            outcome.set_value(conn ? std::string("accepted") : conn.error());
        },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    // The pause lets the coroutine reach accept before the cancellation arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The emit is posted onto the io context, because an asio cancellation_signal is not meant to
    // be emitted from another thread.
    asio::post(io.io(), [&] { signal.emit(asio::cancellation_type::terminal); });
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // A cancelled accept reports an error text instead of a connection.
    EXPECT_NE(f.get(), "accepted");

    // A fresh instance after the cancellation shows that the listener itself still works.
    ASSERT_TRUE(listener->create_instance());
    auto served = io.spawn([&]() -> awaitable<bool> {
        auto conn = co_await listener->accept();
        co_return conn.ok();
    });
    // Connecting is retried until the new instance is ready.
    ASSERT_TRUE(test::wait_for([&] { return pipe_connect(io.executor(), name).ok(); }));
    EXPECT_TRUE(served.get());
}

TEST_F(PipeTest, ReadAndWriteRunConcurrentlyOnOneStream) {
    auto listener = PipeListener::open(io.executor(), name, "D:P(A;;GA;;;SY)(A;;GA;;;OW)");
    ASSERT_TRUE(listener);
    ASSERT_TRUE(listener->create_instance());
    // The accepted stream is moved out through an optional so the test thread can drive it after
    // the coroutine ends.
    auto accepted = io.spawn([&]() -> awaitable<std::optional<PipeStream>> {
        auto c = co_await listener->accept();
        if (!c) co_return std::nullopt;
        co_return std::move(*c);
    });
    PipeStream client = connect_or_fail(io.executor(), name);
    auto conn = accepted.get();
    ASSERT_TRUE(conn);
    // The client echoes on its own thread; the server writes in one coroutine while another
    // one reads the echo, as a frame reader and a writer share one connection.
    std::thread echo([&] {
        char buf[256];
        for (;;) {
            auto n = client.read_some(buf);
            if (!n || *n == 0) return;
            if (!client.write_all(std::string_view(buf, *n))) return;
        }
    });
    using namespace asio::experimental::awaitable_operators;
    std::string sent;
    // The text is 1890 bytes in all: 10 frames of 8 bytes, 90 of 9 and 100 of 10. The writer sends
    // it as 38 slices of at most 50 bytes.
    for (int i = 0; i < 200; ++i) sent += "frame " + std::to_string(i) + ";";
    auto got = io.run([&]() -> awaitable<std::string> {
        auto writer = [&]() -> awaitable<void> {
            for (std::size_t i = 0; i < sent.size(); i += 50)
                co_await conn->async_write_all(std::string_view(sent).substr(i, 50));
        };
        auto reader = [&]() -> awaitable<std::string> {
            std::string all;
            char buf[64];
            // The reader stops once all 1890 bytes have come back, or earlier on an error or a
            // close.
            while (all.size() < sent.size()) {
                auto n = co_await conn->async_read_some(buf);
                if (!n || *n == 0) break;
                all.append(buf, *n);
            }
            co_return all;
        };
        // The && operator runs both coroutines at once and waits for both; since the writer yields
        // nothing, the result is the reader's string.
        co_return co_await (writer() && reader());
    });
    EXPECT_EQ(got, sent);
    // Closing the server end makes the echo thread's read fail or return zero, which lets join
    // finish.
    conn->close();
    echo.join();
}

}  // namespace
}  // namespace ombrel::platform
