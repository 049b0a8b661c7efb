#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ombrel/platform/process_info.h"

namespace ombrel::platform {

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(getpid());
}

std::vector<std::uint32_t> child_processes(std::uint32_t pid) {
    std::vector<std::uint32_t> children;
    const std::string self = "/proc/" + std::to_string(pid);
    std::error_code error;
    // The kernel's list of the children that each thread has started...
    bool listed = false;
    for (const auto& task : std::filesystem::directory_iterator(self + "/task", error)) {
        std::ifstream in(task.path() / "children");
        listed = listed || in.is_open();
        for (std::uint32_t child = 0; in >> child;) children.push_back(child);
    }
    if (listed || error) return children;
    // ...or, where the kernel keeps none, every process's parent: "pid (name) state ppid ...",
    // the name ending at the last ')'.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        std::uint32_t parent = 0;
        if (rest >> state >> parent && parent == pid)
            children.push_back(
                static_cast<std::uint32_t>(std::strtoul(entry.path().filename().c_str(), nullptr, 10)));
    }
    return children;
}

}  // namespace ombrel::platform
