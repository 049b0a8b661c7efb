/*
 * Starts the service executable with "console", optionally behind a launcher, and keeps its
 * process handle. The process is ended on restart, stop or destruction.
 */
#include "support/service_process.h"

#include <chrono>
#include <stdexcept>

#include "ombrel/platform/paths.h"
#include "support/sandbox.h"

namespace ombrel::test {

void ServiceProcess::start(const std::vector<std::string>& launcher) {
    stop();
    platform::ProcessOptions o;
    o.program = service_exe();
    o.args = {"console"};
    if (!launcher.empty()) {
        o.args.insert(o.args.begin(), platform::path_to_utf8(o.program));
        // The service path goes in first and the launcher's arguments before it: launcher
        // {"unshare", "-r"} gives unshare -r <service> console.
        o.args.insert(o.args.begin(), launcher.begin() + 1, launcher.end());
        o.program = platform::path_from_utf8(launcher.front());
    }
    auto p = platform::Process::spawn(o);
    if (!p) throw std::runtime_error(p.error());
    process_.emplace(std::move(*p));
}

void ServiceProcess::stop() {
    if (!process_) return;
    (void)process_->kill();
    (void)process_->wait_for(std::chrono::seconds(10));
    process_.reset();
}

std::optional<std::uint32_t> ServiceProcess::pid() const {
    if (!process_) return std::nullopt;
    return process_->pid();
}

}  // namespace ombrel::test
