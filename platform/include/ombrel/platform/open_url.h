#pragma once
// Opens an address with the user's default handler (the browser, the mail program), on a
// thread of the opener's own: the call returns at once, and a failure to open is not
// reported. Windows: ShellExecuteW with the verb "open". Linux: xdg-open, found on the PATH
// (else an error at once), reaped on that thread when it ends. At most 16 opens wait or run
// at once; a call beyond that fails with the system's error for a busy resource (Windows
// ERROR_BUSY, Linux EAGAIN). The caller decides which addresses may be opened.

#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel::platform {

Result<void> open_url(std::string_view url);

}  // namespace ombrel::platform
