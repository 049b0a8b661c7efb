#pragma once
// The service program running in its foreground mode ("console") for the length of a test.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/platform/process.h"

namespace ombrel::test {

class ServiceProcess {
  public:
    ServiceProcess() = default;
    ~ServiceProcess() { stop(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts it (after ending a running one). With a launcher, that program is run with its
    // arguments followed by the service's path and "console", and must run the service in
    // its own place (as `unshare` does), so that ending it ends the service. Throws when
    // nothing can be started; the caller waits until the service answers.
    void start(const std::vector<std::string>& launcher = {});
    // Ends it and waits (bounded) for it to be gone; its children go with it.
    void stop();
    // Its process id while it runs.
    std::optional<std::uint32_t> pid() const;

  private:
    std::optional<platform::Process> process_;
};

}  // namespace ombrel::test
