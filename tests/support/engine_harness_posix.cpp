#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ombrel/platform/paths.h"
#include "support/engine_harness.h"
#include "support/service_process.h"
#include "support/service_sandbox.h"

namespace ombrel::test {

bool EngineHarness::real_service() {
    const std::filesystem::path unshare = "/usr/bin/unshare";
    // Making the TUN adapter needs root, and a network namespace keeps it off the machine's
    // own interfaces.
    if (::geteuid() != 0 || !std::filesystem::exists(unshare)) return false;
    service_box_ = std::make_unique<ServiceSandbox>();
    service_box_->control("adapter=1");
    service_ = std::make_unique<ServiceProcess>();
    service_->start({platform::path_to_utf8(unshare), "--net", "--"});
    return wait_for([] { return svc::service_hello().ok(); });
}

std::size_t child_process_count() {
    const std::string self = std::to_string(::getpid());
    std::size_t n = 0;
    std::error_code ec;
    // Processes come and go while /proc is read: an entry that vanished is skipped, never an
    // error (the stream's getline turns the failed read into a failed stream).
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        n += ppid == self;
    }
    return n;
}

std::size_t thread_count() {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

std::size_t open_socket_count() {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_error;
        auto target = std::filesystem::read_symlink(it->path(), link_error);
        n += !link_error && target.string().starts_with("socket:");
    }
    return n;
}

}  // namespace ombrel::test
