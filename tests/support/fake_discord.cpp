#include "support/fake_discord.h"

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discord/ipc_frame.h"
#include "ombrel/common/channels.h"
#include "ombrel/platform/pipe.h"

namespace ombrel::test {

namespace asio = boost::asio;
using discord::IpcFrame;

struct FakeDiscord::Connection {
    int number;
    std::shared_ptr<platform::PipeStream> pipe;
    UnboundedSender<std::string> outbox;
};

struct FakeDiscord::State {
    mutable std::mutex mutex;
    Reply reply;
    std::vector<json::Value> handshakes;
    std::vector<Received> frames;
    int closed_by_peer = 0;
    std::shared_ptr<Connection> newest;
    std::optional<platform::PipeListener> listener;
};

namespace {

// Reads exactly into.size() bytes; false when the stream ends or fails first. The fake reads
// with raw pipe calls and the frame codec, not with the reader under test.
asio::awaitable<bool> read_exact(platform::PipeStream& pipe, std::span<char> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        auto n = co_await pipe.async_read_some(into.subspan(got));
        if (!n || *n == 0) co_return false;
        got += *n;
    }
    co_return true;
}

asio::awaitable<std::optional<IpcFrame>> read_frame(platform::PipeStream& pipe) {
    std::array<char, discord::kIpcHeaderSize> header;
    if (!co_await read_exact(pipe, header)) co_return std::nullopt;
    auto [opcode, length] = discord::decode_ipc_header(header);
    std::string payload(length, '\0');
    if (!co_await read_exact(pipe, payload)) co_return std::nullopt;
    co_return IpcFrame{opcode, discord::parse_ipc_payload(payload)};
}

std::string frame_bytes(std::uint32_t opcode, const json::Value& payload) {
    return discord::encode_ipc_frame(opcode, payload).value();
}

std::string reply_bytes(FakeDiscord::Reply reply) {
    using Reply = FakeDiscord::Reply;
    auto ready = [](json::Value user) {
        return frame_bytes(discord::kOpFrame, {{"cmd", "DISPATCH"},
                                               {"data", {{"v", 1}, {"user", std::move(user)}}},
                                               {"evt", "READY"},
                                               {"nonce", nullptr}});
    };
    switch (reply) {
        case Reply::Ready:
        case Reply::ReadyThenStall:
            return ready({{"id", "1"}, {"username", "tester"}});
        case Reply::ReadyWithoutUserName:
            return ready({{"id", "1"}});
        case Reply::Close:
            return frame_bytes(discord::kOpClose,
                               {{"code", 4000}, {"message", "Invalid Client ID"}});
        case Reply::ErrorEvent:
            return frame_bytes(discord::kOpFrame,
                               {{"cmd", "DISPATCH"},
                                {"data", {{"code", 4000}, {"message", "Invalid Client ID"}}},
                                {"evt", "ERROR"}});
        case Reply::NotJson:
            return std::string("\x01\0\0\0\x05\0\0\0{oops", 13);
        case Reply::Silent:
            return {};
    }
    return {};
}

asio::awaitable<void> write_outbox(std::shared_ptr<platform::PipeStream> pipe,
                                   UnboundedReceiver<std::string> outbox) {
    while (auto bytes = co_await outbox.receive()) {
        if (!co_await pipe->async_write_all(*bytes)) co_return;
    }
}

asio::awaitable<void> wait_forever() {
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

}  // namespace

namespace {

asio::awaitable<void> serve(std::shared_ptr<FakeDiscord::State> state, platform::PipeStream stream,
                            int number) {
    auto executor = co_await asio::this_coro::executor;
    auto pipe = std::make_shared<platform::PipeStream>(std::move(stream));
    auto [outbox, outbox_rx] = make_unbounded_channel<std::string>();
    asio::co_spawn(executor, write_outbox(pipe, std::move(outbox_rx)), asio::detached);

    auto hello = co_await read_frame(*pipe);
    if (!hello) co_return;
    FakeDiscord::Reply reply;
    {
        std::lock_guard lock(state->mutex);
        state->handshakes.push_back(hello->value);
        reply = state->reply;
        state->newest = std::make_shared<FakeDiscord::Connection>(
            FakeDiscord::Connection{number, pipe, outbox});
    }
    if (auto bytes = reply_bytes(reply); !bytes.empty()) outbox.send(std::move(bytes));
    if (reply == FakeDiscord::Reply::ReadyThenStall) co_await wait_forever();

    while (auto frame = co_await read_frame(*pipe)) {
        std::lock_guard lock(state->mutex);
        state->frames.push_back({number, frame->opcode, std::move(frame->value)});
    }
    std::lock_guard lock(state->mutex);
    if (pipe->is_open()) ++state->closed_by_peer;  // not closed by the fake itself
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakeDiscord::State> state,
                                  platform::PipeListener& listener) {
    auto executor = co_await asio::this_coro::executor;
    for (int number = 1;; ++number) {
        if (!listener.create_instance()) co_return;
        auto stream = co_await listener.accept();
        if (!stream) co_return;
        asio::co_spawn(executor, serve(state, std::move(stream).value(), number), asio::detached);
    }
}

}  // namespace

FakeDiscord::FakeDiscord(int pipe_number, Reply reply) : state_(std::make_shared<State>()) {
    state_->reply = reply;
    auto listener = platform::PipeListener::open(
        io_.get_executor(), "\\\\.\\pipe\\discord-ipc-" + std::to_string(pipe_number),
        "D:(A;;GA;;;WD)");
    if (!listener) throw std::runtime_error("fake Discord: " + listener.error());
    state_->listener.emplace(std::move(listener).value());
    // The first instance exists before the constructor returns, so a client can connect at once.
    if (auto created = state_->listener->create_instance(); !created)
        throw std::runtime_error("fake Discord: " + created.error());
    asio::co_spawn(io_, accept_loop(state_, *state_->listener), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

FakeDiscord::~FakeDiscord() {
    asio::post(io_, [this] {
        {
            std::lock_guard lock(state_->mutex);
            state_->listener->close();
            if (state_->newest) state_->newest->pipe->close();
        }
        io_.stop();
    });
    thread_.join();
}

void FakeDiscord::set_reply(Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->reply = reply;
}

std::vector<json::Value> FakeDiscord::handshakes() const {
    std::lock_guard lock(state_->mutex);
    return state_->handshakes;
}

std::vector<FakeDiscord::Received> FakeDiscord::frames() const {
    std::lock_guard lock(state_->mutex);
    return state_->frames;
}

int FakeDiscord::closed_by_peer() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed_by_peer;
}

void FakeDiscord::send(std::uint32_t opcode, const json::Value& payload) {
    send_raw(frame_bytes(opcode, payload));
}

void FakeDiscord::send_raw(std::string bytes) {
    std::lock_guard lock(state_->mutex);
    if (state_->newest) state_->newest->outbox.send(std::move(bytes));
}

void FakeDiscord::close() {
    asio::post(io_, [state = state_] {
        std::lock_guard lock(state->mutex);
        if (state->newest) state->newest->pipe->close();
    });
}

}  // namespace ombrel::test
