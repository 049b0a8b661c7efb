#pragma once
// Facts about the running process, and about the processes another has started.

#include <cstdint>
#include <vector>

namespace ombrel::platform {

// The operating system's id of this process (GetCurrentProcessId, getpid).
std::uint32_t current_process_id();

// The processes that the process `pid` has started and that still run (none when it has ended
// or the system will not tell): a program's helpers, which may listen for it.
std::vector<std::uint32_t> child_processes(std::uint32_t pid);

}  // namespace ombrel::platform
