#include <windows.h>

#include <string>
#include <thread>

#include "ombrel/platform/message_box.h"
#include "win_text.h"

namespace ombrel::platform {

void show_message(std::string_view title, std::string_view text) {
    std::thread([title = to_wide(title), text = to_wide(text)] {
        MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
    }).detach();
}

}  // namespace ombrel::platform
