#include <mutex>

#include "ombrel/platform/clipboard.h"

namespace ombrel::platform {
namespace {

std::mutex& clipboard_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& clipboard_text() {
    static std::string text;
    return text;
}

}  // namespace

Result<std::string> clipboard_read_text() {
    std::lock_guard lock(clipboard_mutex());
    return clipboard_text();
}

Result<void> clipboard_write_text(std::string_view text) {
    std::lock_guard lock(clipboard_mutex());
    clipboard_text().assign(text);
    return {};
}

}  // namespace ombrel::platform
