#pragma once
// One pipe connection of the service: requests are read one line at a time and each is
// answered with one line before the next is read. The connection that sent the latest
// valid "start" owns the tunnel; when it ends, the tunnel goes unless the kill switch is
// armed.
//
// A client may not hold a session it does not use: a session that owns nothing and gets no
// whole request line within the context's client_wait, or whose client does not take a
// reply within it, ends (as does one that the server ends to make room, Sessions). The
// memory a request holds is bounded by its line, which may not exceed kMaxRequestLine.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ombrel/common/service_protocol.h"
#include "ombrel/platform/pipe.h"
#include "service_context.h"

namespace ombrel::service {

// A request line longer than this ends its session: the lines of all open sessions
// together must stay far below what the service may spend on them. It is the longest start
// the client can write (max_start_request_line: 512 domains of 253 bytes and 8 program
// paths, about 136 KiB) with an eighth more, so that no start of the client's is refused.
inline constexpr std::size_t kMaxRequestLine =
    max_start_request_line() + max_start_request_line() / 8;

// The next session number from the process-wide counter; the first is 1, none is 0.
std::uint64_t next_session_number();

// Registers a session for the connection in the context's sessions and starts it on a
// strand of its own; it runs until its connection ends (or is dropped with the runtime).
void spawn_pipe_session(platform::PipeStream connection, std::shared_ptr<ServiceContext> context);

// At the session limit: ends the session that has waited longest for its client and owns
// nothing. False when none can go (every open session is busy or owns the tunnel).
bool make_room_for_a_session(ServiceContext& context);

}  // namespace ombrel::service
