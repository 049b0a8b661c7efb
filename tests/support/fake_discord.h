#pragma once
// A stand-in for the Discord desktop client on its local pipe discord-ipc-{n}: it reads each
// connection's handshake and answers as told, records every frame it receives, and on a
// test's request sends frames (pings, close frames, malformed bytes) or closes the
// connection. It runs on a thread of its own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ombrel/common/json.h"

namespace ombrel::test {

class FakeDiscord {
  public:
    enum class Reply {
        Ready,                 // the READY event with the user name "tester"
        ReadyWithoutUserName,  // the READY event, its user without a name
        ReadyThenStall,        // the READY event, then nothing more is read
        Close,                 // a close frame {"code":4000,"message":"Invalid Client ID"}
        ErrorEvent,            // an ERROR event whose message lies inside "data"
        NotJson,               // a frame whose payload is not JSON
        Silent,                // no answer at all
    };

    struct Received {
        int connection;  // 1 for the first connection
        std::uint32_t opcode;
        json::Value value;
    };

    explicit FakeDiscord(int pipe_number = 0, Reply reply = Reply::Ready);
    ~FakeDiscord();
    FakeDiscord(const FakeDiscord&) = delete;
    FakeDiscord& operator=(const FakeDiscord&) = delete;

    // The answer to the handshakes that follow.
    void set_reply(Reply reply);

    // The handshakes read, one per connection, in order.
    std::vector<json::Value> handshakes() const;
    // The frames read after the handshakes, all connections, in order.
    std::vector<Received> frames() const;
    // How many connections the other side has closed.
    int closed_by_peer() const;

    // On the newest connection: sends one frame, or raw bytes, or closes it.
    void send(std::uint32_t opcode, const json::Value& payload);
    void send_raw(std::string bytes);
    void close();

    // The fake's own state, shared with its coroutines.
    struct Connection;
    struct State;

  private:
    boost::asio::io_context io_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace ombrel::test
