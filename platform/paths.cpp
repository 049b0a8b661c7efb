#include "ombrel/platform/paths.h"

namespace ombrel::platform {

std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(
        std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    std::u8string s = path.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string simplify_path(const std::filesystem::path& path) {
    std::string text = path_to_utf8(path);
    if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
    if (text.starts_with("\\\\?\\")) return text.substr(4);
    return text;
}

}  // namespace ombrel::platform
