#pragma once
// What the pipe server and its sessions share: the tunnel, the runtime's executors, the
// open sessions and the limits that keep clients from holding the service.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "sessions.h"
#include "start_params.h"
#include "tunnel.h"

namespace ombrel::service {

struct SessionLimits {
    // The longest a session waits on its client: for a whole request line, or for the
    // client to take a reply. A session that owns the tunnel waits for its next request
    // for as long as its client likes: its open connection is how the client holds the
    // tunnel.
    std::chrono::milliseconds client_wait{std::chrono::seconds(10)};
    // Sessions open at once. At the limit, the one that has waited longest for its
    // client's next request, owning nothing, is ended to make room for a new client; while
    // none waits, new clients wait for the pipe.
    std::size_t max_sessions = 64;
};

struct ServiceContext {
    ServiceContext(std::shared_ptr<Tunnel> t, boost::asio::any_io_executor io,
                   boost::asio::thread_pool::executor_type pool,
                   AppFileCheck check = app_file_exists, SessionLimits session_limits = {})
        : tunnel(std::move(t)),
          io(std::move(io)),
          blocking(pool),
          app_file_check(std::move(check)),
          limits(session_limits) {}

    const std::shared_ptr<Tunnel> tunnel;
    // The runtime's I/O executor (not a strand): each session runs on a strand of its own
    // on it, side by side with the others.
    const boost::asio::any_io_executor io;
    // Every call into the tunnel runs here: each may wait for a start under way, and the
    // pipe's workers must stay free to answer other clients meanwhile.
    const boost::asio::thread_pool::executor_type blocking;
    const AppFileCheck app_file_check;
    const SessionLimits limits;
    Sessions sessions;
};

}  // namespace ombrel::service
