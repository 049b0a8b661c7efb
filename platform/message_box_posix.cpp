#include <cstdio>

#include "ombrel/platform/message_box.h"

namespace ombrel::platform {

void show_message(std::string_view title, std::string_view text) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(),
                 static_cast<int>(text.size()), text.data());
}

}  // namespace ombrel::platform
