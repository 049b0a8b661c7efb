#include <unistd.h>

#include <cstdlib>

#include "ombrel/platform/os_error.h"
#include "ombrel/platform/paths.h"

namespace ombrel::platform {

Result<std::filesystem::path> roaming_data_dir(std::string_view identifier) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / std::string(identifier);
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return make_error("no home folder (HOME is not set)");
    return std::filesystem::path(home) / ".local" / "share" / std::string(identifier);
}

Result<std::filesystem::path> program_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return make_error(os_error_text(ec.value()));
    return exe;
}

std::filesystem::path program_dir() {
    auto path = program_path();
    if (!path) {
        std::error_code ec;
        return std::filesystem::current_path(ec);
    }
    return path->parent_path();
}

std::filesystem::path program_files_dir() {
    if (const char* v = std::getenv("ProgramFiles")) return v;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "program-files";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".local" / "share" / "program-files";
}

std::string exe_name(std::string_view base) {
    return std::string(base);
}

}  // namespace ombrel::platform
