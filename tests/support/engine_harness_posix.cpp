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
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

std::size_t open_socket_count() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        n += !ec && target.string().starts_with("socket:");
    }
    return n;
}

}  // namespace ombrel::test
