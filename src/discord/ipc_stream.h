#pragma once
// A connected pipe to the Discord client, as the presence uses it: single read and write
// attempts awaited from coroutines. One read and one write may be outstanding at once. The
// presence runs on one strand, so the two are never started concurrently.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace ombrel::discord {

namespace net = boost::asio;

// What one read or write attempt gave: the bytes moved, or the error that ended it.
struct IoOutcome {
    boost::system::error_code error;
    std::size_t bytes = 0;
};

class IpcStream {
  public:
    virtual ~IpcStream() = default;
    // One read attempt. 0 bytes without an error is the end of the stream; a pipe that the
    // other side closed reads that way too.
    virtual net::awaitable<IoOutcome> read_some(std::span<char> into) = 0;
    // One write attempt; it may accept fewer bytes than offered.
    virtual net::awaitable<IoOutcome> write_some(std::span<const char> bytes) = 0;
};

// The text of an I/O error as logs show it: "{system message} (os error {code})" for an error
// the system reported, the library's message otherwise.
std::string io_error_text(const boost::system::error_code& error);

// Any Asio stream (a Unix socket, a Windows pipe handle) as an IpcStream. It is never flushed:
// on Windows flushing a pipe waits until the peer has read everything.
template <class Stream>
class AsioIpcStream final : public IpcStream {
  public:
    explicit AsioIpcStream(Stream stream) : stream_(std::move(stream)) {}

    net::awaitable<IoOutcome> read_some(std::span<char> into) override {
        auto [ec, n] = co_await stream_.async_read_some(net::buffer(into.data(), into.size()),
                                                        net::as_tuple(net::use_awaitable));
        // A peer that has gone away shows as a broken pipe on Windows and may show as a reset
        // on a Unix socket; for us both are the end of the stream.
        if (ec == net::error::eof || ec == net::error::broken_pipe ||
            ec == net::error::connection_reset)
            co_return IoOutcome{};
        co_return IoOutcome{ec, n};
    }

    net::awaitable<IoOutcome> write_some(std::span<const char> bytes) override {
        auto [ec, n] = co_await stream_.async_write_some(net::buffer(bytes.data(), bytes.size()),
                                                         net::as_tuple(net::use_awaitable));
        co_return IoOutcome{ec, n};
    }

  private:
    Stream stream_;
};

}  // namespace ombrel::discord
