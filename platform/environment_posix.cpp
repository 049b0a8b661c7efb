#include <cstdlib>
#include <string>

#include "ombrel/common/text.h"
#include "ombrel/platform/environment.h"

namespace ombrel::platform {

std::optional<std::string> environment_utf8(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace ombrel::platform
