#pragma once
// Opens an address with the user's default handler (the browser, the mail program), on a
// thread of the opener's own: the call returns at once, and a failure to open is not
// reported to the caller (the shell expects none); the opener's thread logs it instead,
// with the system's error, through the function set_open_url_log gives. Windows:
// ShellExecuteExW with the verb "open", which shows no error dialog and returns only once
// the address is handed over. Linux: xdg-open, found on the PATH (else an error at once),
// reaped on that thread when it ends. At most 16 opens wait or run at once; a call beyond
// that fails with the system's error for a busy resource (Windows ERROR_BUSY, Linux EAGAIN).
// The caller decides which addresses may be opened.

#include <functional>
#include <string>
#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel::platform {

Result<void> open_url(std::string_view url);

// Where the opener's thread logs an open that failed after its call had returned, as one
// line without the address (it may carry a token of the user's); until it is set, nowhere.
// The function is called on the opener's thread; an empty one logs nowhere again.
void set_open_url_log(std::function<void(const std::string& line)> log);

}  // namespace ombrel::platform
