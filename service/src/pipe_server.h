#pragma once
// The service's listener on its pipe: one instance waits for a client at a time; each
// connected client gets a session of its own and the next instance is made at once.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service_context.h"

namespace ombrel::service {

// Who may open the pipe: LocalSystem and Administrators fully, interactive users read and
// write (0x0012019b: the generic file read and write rights without
// FILE_CREATE_PIPE_INSTANCE, so that a user cannot add instances of the service's pipe and
// answer other clients in its place).
inline constexpr std::string_view kPipeSecurity = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012019b;;;IU)";

// At the context's session limit the server makes room (make_room_for_a_session) before it
// waits for the next client, and while it cannot, new clients find the pipe busy.
// Runs until cancelled (Asio per-operation cancellation; the instance waiting for a client
// is closed then) or, after logging "pipe security: {}", when the pipe's security
// descriptor cannot be made. A failed instance is logged as "pipe create: {}" and retried
// after 1 s. Sessions already running are not affected by the end of the server.
boost::asio::awaitable<void> pipe_server(std::shared_ptr<ServiceContext> context,
                                         std::string pipe_name);

}  // namespace ombrel::service
