#include <unistd.h>

#include "ombrel/platform/process_info.h"

namespace ombrel::platform {

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(getpid());
}

}  // namespace ombrel::platform
