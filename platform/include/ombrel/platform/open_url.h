#pragma once
// Opens an address with the user's default handler (the browser, the mail program).
// Windows: ShellExecuteW with the verb "open". Linux: xdg-open, found on the PATH (else an
// error), started on a thread of its own and reaped there when it ends; the call returns
// at once, and a failure to start it is not reported. At most 16 opens wait or run at
// once; a call beyond that fails with the "resource temporarily unavailable" error.
// The caller decides which addresses may be opened.

#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel::platform {

Result<void> open_url(std::string_view url);

}  // namespace ombrel::platform
