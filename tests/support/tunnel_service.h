#pragma once
// Host only: the service program with a tunnel that comes up. The service runs in its
// foreground mode in a network namespace of its own, where the fake sing-box makes the TUN
// adapter that the service waits for without touching the machine's own interfaces; its
// install folder, pipe and log are a ServiceSandbox's. Making a TUN adapter needs root.

#include <optional>
#include <string>

#include "support/service_process.h"
#include "support/service_sandbox.h"

namespace ombrel::test {

class TunnelService {
  public:
    // Why such a service cannot run here (not root, no `unshare`), or nullopt when it can.
    static std::optional<std::string> unavailable();

    TunnelService();

    // Starts the service (ending a running one) and waits until it answers on its pipe;
    // false when it does not.
    bool start();
    void stop() { process.stop(); }

    ServiceSandbox box;
    ServiceProcess process;
};

}  // namespace ombrel::test
