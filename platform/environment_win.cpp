#include <windows.h>

#include <vector>

#include "ombrel/platform/environment.h"
#include "win_text.h"

namespace ombrel::platform {

std::optional<std::string> environment_utf8(std::string_view name) {
    const std::wstring wide_name = to_wide(name);
    std::vector<wchar_t> buf(64);
    for (;;) {
        SetLastError(ERROR_SUCCESS);  // an empty value returns 0 without setting an error
        DWORD n = GetEnvironmentVariableW(wide_name.c_str(), buf.data(),
                                          static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // set but empty
        }
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(n);  // n counts the terminating NUL when the buffer was too small
    }
    if (buf.empty()) return std::string();
    int len = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, buf.data(),
                                  static_cast<int>(buf.size()), nullptr, 0, nullptr, nullptr);
    if (len <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, buf.data(), static_cast<int>(buf.size()),
                        out.data(), len, nullptr, nullptr);
    return out;
}

}  // namespace ombrel::platform
