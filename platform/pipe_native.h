#pragma once
// The OS object behind a PipeStream, shared by the portable stream code (pipe.cpp) and the
// platform files that open and accept connections.

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/local/stream_protocol.hpp>
#endif

#include "ombrel/platform/pipe.h"

namespace ombrel::platform {

#ifdef _WIN32
using NativePipe = boost::asio::windows::stream_handle;
#else
using NativePipe = boost::asio::local::stream_protocol::socket;
#endif

// The instances of one pipe name that a server holds open: the one waiting for a client and
// every connected one not yet closed. The server claims the name anew (as its first
// instance) exactly when it holds none; making, closing and counting an instance happen
// under the mutex, so the count never reads zero while an instance is still open, nor the
// other way round.
struct PipeInstances {
    std::mutex mutex;
    int open = 0;
};

struct PipeStream::Impl {
    NativePipe pipe;
    bool server_side;  // accepted by a listener (the peer is a client), or connected
    // Set on a connected server instance that counts towards its listener's instances.
    std::shared_ptr<PipeInstances> instances = nullptr;

    ~Impl() { close(); }
    // Closes the pipe (and uncounts it); closing twice is harmless.
    void close();
};

namespace detail {

// Whether a read error means that the peer has gone (end of the stream), per platform.
bool pipe_end_of_stream(const boost::system::error_code& ec);

// The OS error text of an error code.
std::string pipe_error_text(const boost::system::error_code& ec);

}  // namespace detail
}  // namespace ombrel::platform
