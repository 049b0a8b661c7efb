#include <windows.h>

#include "ombrel/platform/process_info.h"

namespace ombrel::platform {

std::uint32_t current_process_id() {
    return GetCurrentProcessId();
}

}  // namespace ombrel::platform
