#pragma once
// Facts about the running process.

#include <cstdint>

namespace ombrel::platform {

// The operating system's id of this process (GetCurrentProcessId, getpid).
std::uint32_t current_process_id();

}  // namespace ombrel::platform
