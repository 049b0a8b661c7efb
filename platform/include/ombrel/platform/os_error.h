#pragma once
// Operating-system errors as text. Every OS failure crosses into product code as
// "{system message} (os error {code})", the form users and logs see.

#include <string>

#include "ombrel/common/result.h"

namespace ombrel::platform {

// The calling thread's last OS error code (errno on Linux, GetLastError on Windows).
int last_os_error();

// The system's message for an error code, without trailing line ends.
std::string os_error_message(int code);

// "{system message} (os error {code})".
std::string os_error_text(int code);

// os_error_text(last_os_error()).
std::string last_os_error_text();

// The error value of an OS failure: its text is os_error_text(code).
inline Error error_from_os(int code) {
    return make_error(os_error_text(code));
}

}  // namespace ombrel::platform
