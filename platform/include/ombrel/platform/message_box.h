#pragma once
// A message for the user that needs nothing of the program's own windows.
//
// Windows: a message box with a warning sign and one button, on a thread of its own, so that
// nothing waits for the user to close it. Linux stand-in: the title and the text on standard
// error.

#include <string_view>

namespace ombrel::platform {

void show_message(std::string_view title, std::string_view text);

}  // namespace ombrel::platform
