#pragma once
// What the pipe server and its sessions share: the tunnel, the runtime's blocking pool and
// the count of open sessions.

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "start_params.h"
#include "tunnel.h"

namespace ombrel::service {

struct ServiceContext {
    ServiceContext(std::shared_ptr<Tunnel> t, boost::asio::any_io_executor io,
                   boost::asio::thread_pool::executor_type pool,
                   AppFileCheck check = app_file_exists)
        : tunnel(std::move(t)),
          io(std::move(io)),
          blocking(pool),
          app_file_check(std::move(check)) {}

    const std::shared_ptr<Tunnel> tunnel;
    // The runtime's I/O executor (not a strand): pipe connections and sessions run on it,
    // side by side.
    const boost::asio::any_io_executor io;
    // Tunnel starts run here, so that their waits never hold a pipe worker.
    const boost::asio::thread_pool::executor_type blocking;
    const AppFileCheck app_file_check;
    std::atomic<int> open_sessions{0};
};

}  // namespace ombrel::service
