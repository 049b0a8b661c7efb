#include <windows.h>

#include "ombrel/platform/os_error.h"
#include "win_text.h"

namespace ombrel::platform {

int last_os_error() { return static_cast<int>(GetLastError()); }

std::string os_error_message(int code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0,
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n == 0 || buf == nullptr) {
        return "Unknown error " + std::to_string(code);
    }
    std::wstring_view view(buf, n);
    // FormatMessage ends its text with a line end; the error text must be one line.
    while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' '))
        view.remove_suffix(1);
    std::string out = from_wide(view);
    LocalFree(buf);
    return out;
}

}  // namespace ombrel::platform
