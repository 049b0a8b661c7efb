#include <cerrno>
#include <filesystem>
#include <string>

#include "ombrel/platform/open_url.h"
#include "ombrel/platform/os_error.h"
#include "ombrel/platform/process.h"

namespace ombrel::platform {

Result<void> open_url(std::string_view url) {
    std::filesystem::path opener = find_program_on_path("xdg-open");
    if (opener.empty()) return make_error(os_error_text(ENOENT));
    ProcessOptions options;
    options.program = opener;
    options.args = {std::string(url)};
    auto child = Process::spawn(options);
    if (!child) return std::move(child).take_error();
    return {};
}

}  // namespace ombrel::platform
