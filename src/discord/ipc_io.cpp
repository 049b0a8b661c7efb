#include "discord/ipc_io.h"

#include <array>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ombrel::discord {
namespace {

using namespace asio::experimental::awaitable_operators;

template <class T>
asio::awaitable<Result<T>> timed(asio::awaitable<Result<T>> operation, IpcDuration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    co_return make_error("timed out");
}

// Reads exactly into.size() bytes; false when the stream ends first.
asio::awaitable<Result<bool>> read_exact(IpcStream& reader, std::span<char> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        auto n = co_await reader.read_some(into.subspan(got));
        if (!n) co_return std::move(n).take_error();
        if (*n == 0) co_return false;
        got += *n;
    }
    co_return true;
}

asio::awaitable<Result<void>> write_all(IpcStream& writer, const std::string& frame) {
    std::span<const char> rest(frame.data(), frame.size());
    while (!rest.empty()) {
        auto n = co_await writer.write_some(rest);
        if (!n) co_return std::move(n).take_error();
        if (*n == 0) co_return make_error("write zero");
        rest = rest.subspan(*n);
    }
    // No flush: the pipe has taken every byte, and flushing a Windows pipe would wait until
    // the peer has read them all.
    co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> with_ipc_timeout(asio::awaitable<Result<void>> operation,
                                               IpcDuration limit) {
    return timed(std::move(operation), limit);
}

asio::awaitable<Result<IpcFrame>> with_ipc_timeout(asio::awaitable<Result<IpcFrame>> operation,
                                                   IpcDuration limit) {
    return timed(std::move(operation), limit);
}

asio::awaitable<Result<void>> discord_pipe_io(IpcStream& writer, std::uint32_t opcode,
                                              const json::Value& payload, IpcDuration limit) {
    auto frame = encode_ipc_frame(opcode, payload);
    if (!frame) co_return std::move(frame).take_error();
    co_return co_await with_ipc_timeout(write_all(writer, *frame), limit);
}

asio::awaitable<Result<IpcFrame>> read_ipc_frame(IpcStream& reader) {
    std::array<char, kIpcHeaderSize> header_bytes;
    auto header_read = co_await read_exact(reader, header_bytes);
    if (!header_read) co_return std::move(header_read).take_error();
    if (!*header_read) co_return make_error("early eof");
    const IpcHeader header = decode_ipc_header(header_bytes);
    // Checked before anything is allocated for the payload.
    if (header.length > kMaxIpcPayload) co_return make_error("invalid data");
    std::string payload(header.length, '\0');
    auto payload_read = co_await read_exact(reader, payload);
    if (!payload_read) co_return std::move(payload_read).take_error();
    if (!*payload_read) co_return make_error("early eof");
    co_return IpcFrame{header.opcode, parse_ipc_payload(payload)};
}

void release_frame_channel(FrameChannel& channel) {
    channel.cancel();
    channel.close();
}

asio::awaitable<void> discord_frame_reader(std::shared_ptr<IpcStream> read_half,
                                           std::shared_ptr<FrameChannel> sender) {
    try {
        while (sender->is_open()) {
            auto frame = co_await read_ipc_frame(*read_half);
            if (!frame) {
                // The end mark waits for room like a frame, so it comes after every queued one.
                co_await sender->async_send(asio::error::eof, IpcFrame{},
                                            asio::as_tuple(asio::use_awaitable));
                break;
            }
            auto [ec] =
                co_await sender->async_send(boost::system::error_code{}, std::move(frame).value(),
                                            asio::as_tuple(asio::use_awaitable));
            if (ec) break;  // the session has gone: the frame in hand is dropped
        }
    } catch (const boost::system::system_error&) {
        // Cancelled by the session at the end of the connection.
    }
}

}  // namespace ombrel::discord
