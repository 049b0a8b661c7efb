#pragma once
// The OS object behind a PipeStream, shared by the portable stream code (pipe.cpp) and the
// platform files that open and accept connections.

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

struct PipeStream::Impl {
    NativePipe pipe;
    bool server_side;  // accepted by a listener (the peer is a client), or connected
};

namespace detail {

// Whether a read error means that the peer has gone (end of the stream), per platform.
bool pipe_end_of_stream(const boost::system::error_code& ec);

// The OS error text of an error code.
std::string pipe_error_text(const boost::system::error_code& ec);

}  // namespace detail
}  // namespace ombrel::platform
