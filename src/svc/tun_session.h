#pragma once
// The client's open TUN tunnel as the application state keeps it: the start parameters last
// accepted and the open pipe connection to the service that owns the service's tunnel.
// Dropping the record closes that connection, which ends its ownership.

#include <memory>
#include <string>

#include "ombrel/common/service_protocol.h"

namespace ombrel::svc {

// The client's tunnel start parameters: the record the service reads them into.
using TunParams = StartParams;

// One open connection to the service, with what drives its time-limited exchanges.
// Move-only; destroying it closes the connection. Made by connect_pipe (svc/service_client.h).
class ServiceConnection {
  public:
    struct Impl;
    explicit ServiceConnection(std::unique_ptr<Impl> impl);
    ServiceConnection(ServiceConnection&&) noexcept;
    ServiceConnection& operator=(ServiceConnection&&) noexcept;
    ~ServiceConnection();

    Impl& impl() { return *impl_; }
    // The last exchange broke the connection (the service ended it, or it failed or ran out of
    // time): it carries nothing more, and whatever it owned at the service is gone.
    bool lost() const;
    // The last exchange got the service's own reply (ok or its error) over a connection that
    // stands.
    bool answered() const;

  private:
    std::unique_ptr<Impl> impl_;
};

struct TunSession {
    TunParams params;
    ServiceConnection connection;
    // The name the last start on this connection gave the service's tunnel ("" = none), by
    // which a stop names the tunnel it means.
    std::string tunnel;
};

}  // namespace ombrel::svc
