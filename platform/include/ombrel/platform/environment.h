#pragma once
// Environment variables of this process, as UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace ombrel::platform {

// The variable's value, or nullopt when it is unset or its value is not valid Unicode (an
// unpaired surrogate on Windows, ill-formed UTF-8 on Linux). A variable set to nothing gives
// the empty text.
std::optional<std::string> environment_utf8(std::string_view name);

}  // namespace ombrel::platform
