#pragma once
// One pipe connection of the service: requests are read one line at a time and each is
// answered with one line before the next is read. The connection that sent the latest
// valid "start" owns the tunnel; when it ends, the tunnel goes unless the kill switch is
// armed.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ombrel/platform/pipe.h"
#include "service_context.h"

namespace ombrel::service {

// A request line longer than this ends its session: nobody sends such lines, and an
// endless line would otherwise grow without bound.
inline constexpr std::size_t kMaxRequestLine = 1 << 20;

// The next session number from the process-wide counter; the first is 1, none is 0.
std::uint64_t next_session_number();

// Runs one session until its connection ends. The caller has counted it in open_sessions;
// the session uncounts itself when it ends (or is dropped with the runtime).
boost::asio::awaitable<void> pipe_session(platform::PipeStream connection,
                                          std::shared_ptr<ServiceContext> context);

}  // namespace ombrel::service
