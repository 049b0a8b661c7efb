#include <windows.h>
// windows.h first: the crypto header relies on its types.
#include <wincrypt.h>

#include <cstdint>
#include <limits>

#include "ombrel/platform/protect.h"

namespace ombrel::platform {
namespace {

std::optional<std::string> transform(std::string_view bytes, bool protect) {
    // A DATA_BLOB counts in 32 bits; a larger input would be cut short silently.
    if (bytes.size() > std::numeric_limits<DWORD>::max()) return std::nullopt;
    DATA_BLOB in{static_cast<DWORD>(bytes.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
    DATA_BLOB out{0, nullptr};
    BOOL ok = protect ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                         CRYPTPROTECT_UI_FORBIDDEN, &out)
                      : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                           CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!ok || out.pbData == nullptr) return std::nullopt;
    std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
    if (!protect) SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
}

}  // namespace

std::optional<std::string> protect_for_user(std::string_view bytes) {
    return transform(bytes, true);
}

std::optional<std::string> unprotect_for_user(std::string_view bytes) {
    return transform(bytes, false);
}

}  // namespace ombrel::platform
