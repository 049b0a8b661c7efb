#include <cerrno>
#include <cstring>

#include "ombrel/platform/os_error.h"

namespace ombrel::platform {

int last_os_error() { return errno; }

std::string os_error_message(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return msg ? std::string(msg) : std::string("Unknown error");
}

}  // namespace ombrel::platform
