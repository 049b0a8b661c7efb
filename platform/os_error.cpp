#include "ombrel/platform/os_error.h"

namespace ombrel::platform {

std::string os_error_text(int code) {
    return os_error_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(last_os_error()); }

}  // namespace ombrel::platform
