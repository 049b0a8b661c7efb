#pragma once
// Frames over a Discord pipe: writing one frame within a time limit, reading one frame, and
// the per-connection reader task that turns the read half into a queue of frames.
// This layer neither retries nor logs; after a failed read or write the byte stream may be out
// of step and is not resynchronised.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "discord/ipc_frame.h"
#include "discord/ipc_stream.h"
#include "ombrel/common/json.h"
#include "ombrel/common/result.h"

namespace ombrel::discord {

using IpcDuration = std::chrono::steady_clock::duration;

// The limit of every frame write and of the handshake's read.
inline constexpr IpcDuration kIpcTimeout = std::chrono::seconds(5);

// The operation's own result, or the error "timed out" when the limit, counted from the call,
// passes first; the operation is then abandoned where it stands (bytes already written stay
// written, bytes of a frame already read are lost).
asio::awaitable<Result<void>> with_ipc_timeout(asio::awaitable<Result<void>> operation,
                                               IpcDuration limit = kIpcTimeout);
asio::awaitable<Result<IpcFrame>> with_ipc_timeout(asio::awaitable<Result<IpcFrame>> operation,
                                                   IpcDuration limit = kIpcTimeout);

// Writes one frame as one buffer within the limit, which starts once the frame is assembled.
// Errors: "timed out", "write zero" (an attempt accepted nothing), or the pipe's own error.
// Callers await it before writing the next frame, so frames never interleave.
asio::awaitable<Result<void>> discord_pipe_io(IpcStream& writer, std::uint32_t opcode,
                                              const json::Value& payload,
                                              IpcDuration limit = kIpcTimeout);

// Reads one frame, without a time limit of its own. Errors: "early eof" when the stream ends
// inside the header or the payload, "invalid data" for a length over kMaxIpcPayload (nothing
// more is read), or the pipe's own error. A payload that is not JSON reads as null.
asio::awaitable<Result<IpcFrame>> read_ipc_frame(IpcStream& reader);

// The queue from the reader task to the session. An item with an error marks the end of the
// stream; it comes after every frame read before it.
using FrameChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, IpcFrame)>;
inline constexpr std::size_t kFrameChannelCapacity = 8;

// The receiving side lets go of the queue: a reader waiting for room fails at once, and so
// does every later send. (Closing alone would leave a waiting sender asleep.)
void release_frame_channel(FrameChannel& channel);

// Reads frames until a read fails and queues each, waiting while the queue is full (and
// reading nothing meanwhile). It ends quietly on a read failure (after queueing the end
// mark), when the queue has been released, or when cancelled; it then releases the read half.
asio::awaitable<void> discord_frame_reader(std::shared_ptr<IpcStream> read_half,
                                           std::shared_ptr<FrameChannel> sender);

}  // namespace ombrel::discord
