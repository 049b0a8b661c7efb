#pragma once
// Clipboard text. Windows: the system clipboard's Unicode text. The Linux stand-in keeps the
// text in this process only (the desktop's clipboard is not touched), so tests can read
// back what the page wrote.

#include <string>
#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel::platform {

// The clipboard's text; empty when it holds no text.
Result<std::string> clipboard_read_text();
// Replaces the clipboard's content with the text (UTF-8).
Result<void> clipboard_write_text(std::string_view text);

}  // namespace ombrel::platform
