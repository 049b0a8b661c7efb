#pragma once
// A connected pipe to the Discord client, as the presence uses it: single read and write
// attempts awaited from coroutines. One read and one write may be outstanding at once. The
// presence runs on one strand, so the two are never started concurrently.
// Errors are the pipe's own texts ("{system message} (os error {code})").

#include <cstddef>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "ombrel/common/result.h"

namespace ombrel::discord {

namespace asio = boost::asio;

class IpcStream {
  public:
    virtual ~IpcStream() = default;
    // One read attempt: the bytes read, at least one, or 0 at the end of the stream (a pipe
    // that the other side closed reads that way too). Honours per-operation cancellation.
    virtual asio::awaitable<Result<std::size_t>> read_some(std::span<char> into) = 0;
    // One write attempt: the bytes the pipe accepted, possibly fewer than offered. Honours
    // per-operation cancellation.
    virtual asio::awaitable<Result<std::size_t>> write_some(std::span<const char> bytes) = 0;
};

}  // namespace ombrel::discord
