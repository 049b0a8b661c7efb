#include <windows.h>

#include <chrono>
#include <thread>

#include "ombrel/platform/clipboard.h"
#include "ombrel/platform/os_error.h"
#include "win_text.h"

namespace ombrel::platform {
namespace {

// Another program may hold the clipboard for a moment: a few short retries.
bool open_clipboard() {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (OpenClipboard(nullptr)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

Result<std::string> clipboard_read_text() {
    if (!open_clipboard()) return make_error(last_os_error_text());
    std::string text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* wide = static_cast<const wchar_t*>(GlobalLock(data))) {
            text = from_wide(std::wstring_view(wide, wcsnlen(wide, GlobalSize(data) / sizeof(wchar_t))));
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

Result<void> clipboard_write_text(std::string_view text) {
    std::wstring wide = to_wide(text);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
    if (!memory) return make_error(last_os_error_text());
    auto* target = static_cast<wchar_t*>(GlobalLock(memory));
    std::copy(wide.begin(), wide.end(), target);
    target[wide.size()] = L'\0';
    GlobalUnlock(memory);
    if (!open_clipboard()) {
        int error = last_os_error();
        GlobalFree(memory);
        return make_error(os_error_text(error));
    }
    EmptyClipboard();
    if (!SetClipboardData(CF_UNICODETEXT, memory)) {
        int error = last_os_error();
        CloseClipboard();
        GlobalFree(memory);
        return make_error(os_error_text(error));
    }
    CloseClipboard();  // the clipboard owns the memory now
    return {};
}

}  // namespace ombrel::platform
