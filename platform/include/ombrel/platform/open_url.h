#pragma once
// Opens an address with the user's default handler (the browser, the mail program).
// Windows: ShellExecuteW with the verb "open". Linux: xdg-open, found on the PATH, started
// and not waited for. The caller decides which addresses may be opened.

#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel::platform {

Result<void> open_url(std::string_view url);

}  // namespace ombrel::platform
