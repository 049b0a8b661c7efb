#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "discord/ipc_frame.h"
#include "discord/ipc_io.h"
#include "support/asio_run.h"
#include "support/ipc_memory_stream.h"

namespace ombrel::discord {
namespace {

using test::MemoryIpcStream;
using test::run_coroutine;

std::string le32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

std::string raw_frame(std::uint32_t opcode, const std::string& payload) {
    return le32(opcode) + le32(static_cast<std::uint32_t>(payload.size())) + payload;
}

std::string nested_arrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

json::Value nested_value(int depth) {
    json::Value v = json::Value::array();
    for (int i = 1; i < depth; ++i) {
        json::Value outer = json::Value::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    return v;
}

TEST(DiscordFrame, WritesOneBufferWithSortedCompactPayload) {
    json::Value payload = json::Value::object();
    payload["b"] = 2;
    payload["a"] = json::Value::array({1, true, nullptr});
    MemoryIpcStream pipe;
    pipe.write_chunk = 5;  // partial writes move on past what was accepted
    auto written = run_coroutine(discord_pipe_io(pipe, kOpPong, payload));
    ASSERT_TRUE(written.ok()) << written.error();
    const std::string text = R"({"a":[1,true,null],"b":2})";
    EXPECT_EQ(pipe.written, std::string("\x04\0\0\0\x19\0\0\0", 8) + text);
    EXPECT_EQ(pipe.written.size(), 33u);

    json::Value hello = json::Value::object();
    hello["v"] = 1;
    hello["client_id"] = "42";
    EXPECT_EQ(*encode_ipc_frame(kOpHandshake, hello), raw_frame(0, R"({"client_id":"42","v":1})"));
    EXPECT_EQ(*encode_ipc_frame(0xFFFFFFFFu, nullptr), raw_frame(0xFFFFFFFFu, "null"));
}

TEST(DiscordFrame, WriteFailures) {
    struct Case {
        const char* name;
        MemoryIpcStream::WriteMode mode;
        std::string expected;
    } cases[] = {
        {"nothing accepted", MemoryIpcStream::WriteMode::AcceptNothing, "write zero"},
        {"pipe error", MemoryIpcStream::WriteMode::Fail, "Broken pipe (os error 32)"},
        {"stalled", MemoryIpcStream::WriteMode::Stall, "timed out"},
    };
    for (const auto& c : cases) {
        MemoryIpcStream pipe;
        pipe.write_mode = c.mode;
        pipe.write_error = "Broken pipe (os error 32)";
        auto written = run_coroutine(
            discord_pipe_io(pipe, kOpFrame, json::Value::object(), std::chrono::milliseconds(50)));
        ASSERT_FALSE(written.ok()) << c.name;
        EXPECT_EQ(written.error(), c.expected) << c.name;
    }
}

TEST(DiscordFrame, ReadsFramesAndRejectsBadOnes) {
    struct Case {
        const char* name;
        std::string bytes;
        std::uint32_t opcode;
        json::Value value;
        const char* error;  // nullptr: the read succeeds
    } cases[] = {
        {"object", raw_frame(1, R"({"evt":"READY"})"), 1, {{"evt", "READY"}}, nullptr},
        {"empty payload", raw_frame(3, ""), 3, nullptr, nullptr},
        {"unknown opcode", raw_frame(7, "[]"), 7, json::Value::array(), nullptr},
        {"white space around", raw_frame(1, " \t\r\n\"x\" \n"), 1, "x", nullptr},
        {"trailing text", raw_frame(1, "{} x"), 1, nullptr, nullptr},
        {"not JSON", raw_frame(3, "ping?"), 3, nullptr, nullptr},
        {"not UTF-8", raw_frame(1, "\"\xFF\""), 1, nullptr, nullptr},
        {"127 levels", raw_frame(1, nested_arrays(127)), 1, nested_value(127), nullptr},
        {"128 levels", raw_frame(1, nested_arrays(128)), 1, nullptr, nullptr},
        {"header cut", raw_frame(1, "{}").substr(0, 5), 0, nullptr, "early eof"},
        {"no header", "", 0, nullptr, "early eof"},
        {"payload cut", raw_frame(1, R"({"a":1})").substr(0, 12), 0, nullptr, "early eof"},
        {"over the limit", le32(1) + std::string("\x01\x00\x10\x00", 4) + "xx", 0, nullptr,
         "invalid data"},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t(1), std::size_t(1) << 20}) {
            MemoryIpcStream pipe(c.bytes, chunk);
            auto frame = run_coroutine(read_ipc_frame(pipe));
            if (c.error) {
                ASSERT_FALSE(frame.ok()) << c.name;
                EXPECT_EQ(frame.error(), c.error) << c.name;
                continue;
            }
            ASSERT_TRUE(frame.ok()) << c.name << ": " << frame.error();
            EXPECT_EQ(frame->opcode, c.opcode) << c.name;
            EXPECT_TRUE(json::strictly_equal(frame->value, c.value))
                << c.name << ": " << json::to_compact(frame->value);
        }
    }
    // Nothing past the header of an oversized frame is read.
    MemoryIpcStream oversized(le32(1) + le32(kMaxIpcPayload + 1) + "xx");
    EXPECT_FALSE(run_coroutine(read_ipc_frame(oversized)).ok());
    EXPECT_EQ(oversized.consumed(), kIpcHeaderSize);
}

TEST(DiscordFrame, AcceptsAPayloadOfExactlyTheLimit) {
    std::string payload = "\"" + std::string(kMaxIpcPayload - 2, 'x') + "\"";
    MemoryIpcStream pipe(raw_frame(1, payload) + raw_frame(2, "{}"));
    auto frame = run_coroutine(read_ipc_frame(pipe));
    ASSERT_TRUE(frame.ok()) << frame.error();
    EXPECT_EQ(frame->value.get<std::string>().size(), kMaxIpcPayload - 2);
    EXPECT_EQ(run_coroutine(read_ipc_frame(pipe))->opcode, 2u);
}

// Drives the reader task over the given bytes until it can make no progress.
struct ReaderRun {
    boost::asio::io_context io;
    std::shared_ptr<MemoryIpcStream> pipe;
    std::shared_ptr<FrameChannel> channel;

    explicit ReaderRun(std::string bytes)
        : pipe(std::make_shared<MemoryIpcStream>(std::move(bytes))),
          channel(std::make_shared<FrameChannel>(io, kFrameChannelCapacity)) {
        boost::asio::co_spawn(io, discord_frame_reader(pipe, channel), boost::asio::detached);
        io.poll();
    }

    // The next queued item: its opcode, or -1 for the end mark, or nullopt when none is queued.
    std::optional<long long> take() {
        std::optional<long long> got;
        channel->try_receive([&](boost::system::error_code end, IpcFrame frame) {
            got = end ? -1 : static_cast<long long>(frame.opcode);
        });
        io.poll();
        return got;
    }
};

TEST(DiscordFrameReader, StopsReadingWhileTheQueueIsFull) {
    std::string bytes;
    for (std::uint32_t i = 0; i < 12; ++i) bytes += raw_frame(100 + i, "{}");
    const std::size_t frame_size = kIpcHeaderSize + 2;
    ReaderRun run(bytes);
    // Eight queued and a ninth in hand; nothing further read from the pipe.
    EXPECT_EQ(run.pipe->consumed(), 9 * frame_size);
    EXPECT_EQ(run.take(), 100);
    EXPECT_EQ(run.pipe->consumed(), 10 * frame_size);
    for (long long op = 101; op < 112; ++op) EXPECT_EQ(run.take(), op);
    EXPECT_EQ(run.take(), -1);  // the end of the stream after every frame
    EXPECT_EQ(run.take(), std::nullopt);
}

TEST(DiscordFrameReader, EndsWithoutForwardingABadFrame) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"oversized", le32(1) + le32(kMaxIpcPayload + 1) + raw_frame(3, "{}")},
        {"header cut", raw_frame(1, "{}").substr(0, 5)},
        {"payload cut", raw_frame(1, "{\"a\":1}").substr(0, 11)},
    };
    for (const auto& c : cases) {
        ReaderRun run(raw_frame(2, "{}") + c.bytes);
        EXPECT_EQ(run.take(), 2) << c.name;
        EXPECT_EQ(run.take(), -1) << c.name;
        EXPECT_EQ(run.take(), std::nullopt) << c.name;
    }
}

TEST(DiscordFrameReader, EndsWhenTheQueueIsClosed) {
    std::string bytes;
    for (std::uint32_t i = 0; i < 12; ++i) bytes += raw_frame(1, "{}");
    ReaderRun run(bytes);
    std::weak_ptr<MemoryIpcStream> pipe = run.pipe;
    run.pipe.reset();
    release_frame_channel(*run.channel);
    run.io.poll();
    EXPECT_TRUE(pipe.expired());  // the reader has ended and let go of its half
}

}  // namespace
}  // namespace ombrel::discord
