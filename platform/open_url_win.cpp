#include <windows.h>
#include <shellapi.h>

#include "ombrel/platform/open_url.h"
#include "ombrel/platform/os_error.h"
#include "win_text.h"

namespace ombrel::platform {

Result<void> open_url(std::string_view url) {
    std::wstring wide = to_wide(url);
    auto code = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success as a value above 32; below, GetLastError holds the cause.
    if (code <= 32) return make_error(last_os_error_text());
    return {};
}

}  // namespace ombrel::platform
