#include "ombrel/platform/files.h"

namespace ombrel::platform {

Result<void> create_dirs(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return make_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return {};
}

}  // namespace ombrel::platform
