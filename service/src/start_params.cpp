#include "start_params.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "ombrel/common/service_protocol.h"
#include "ombrel/platform/paths.h"

namespace ombrel::service {
namespace {

constexpr std::size_t kMaxDomainBytes = 253;

std::optional<std::string> normalise_domain(std::string d) {
    while (!d.empty() && d.back() == '.') d.pop_back();
    if (d.empty()) return std::nullopt;
    for (char& c : d)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (d.size() > kMaxDomainBytes) return std::nullopt;
    if (d.find('.') == std::string::npos) return std::nullopt;
    bool allowed = std::all_of(d.begin(), d.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
    if (!allowed) return std::nullopt;
    return d;
}

std::string without_extended_prefix(const std::string& p) {
    if (p.starts_with("\\\\?\\UNC\\")) return "\\\\" + p.substr(8);
    if (p.starts_with("\\\\?\\")) return p.substr(4);
    return p;
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// The last component (a trailing separator ignored) has a "." after its first character,
// and the text after its last "." is "exe" in any ASCII case.
bool has_exe_extension(std::string_view p) {
    while (!p.empty() && is_separator(p.back())) p.remove_suffix(1);
    std::size_t start = p.size();
    while (start > 0 && !is_separator(p[start - 1])) --start;
    std::string_view name = p.substr(start);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = name.substr(dot + 1);
    if (ext.size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        char c = ext[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "exe"[i]) return false;
    }
    return true;
}

// Only a drive letter, a colon and a separator: UNC ("\\server\share") and device
// ("\\.\", "\\?\") paths are not asked about (see the header).
bool is_local_drive_path(std::string_view p) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return p.size() >= 3 && letter(p[0]) && p[1] == ':' && is_separator(p[2]);
}

}  // namespace

bool app_file_exists(std::string_view path) {
    std::error_code ec;
    auto st = std::filesystem::status(platform::path_from_utf8(path), ec);
    if (ec || !std::filesystem::exists(st)) return false;
    return !std::filesystem::is_directory(st) && !std::filesystem::is_symlink(st);
}

Result<StartParams> parse_start(const json::Value& request, const AppFileCheck& file_exists) {
    auto sent = read_start_request(request);
    if (!sent) return sent;
    StartParams params;
    params.socks_port = sent->socks_port;
    params.kill_switch = sent->kill_switch;

    for (auto& text : sent->direct_domains) {
        auto d = normalise_domain(std::move(text));
        if (!d) continue;
        auto& list = params.direct_domains;
        if (std::find(list.begin(), list.end(), *d) == list.end()) list.push_back(std::move(*d));
    }
    std::sort(params.direct_domains.begin(), params.direct_domains.end());

    for (const auto& text : sent->direct_apps) {
        std::string p = without_extended_prefix(text);
        // A NUL would end the path early for the file system: the file checked would not
        // be the text listed.
        if (p.find('\0') != std::string::npos) continue;
        if (!has_exe_extension(p) || !is_local_drive_path(p)) continue;
        if (!file_exists(p)) continue;
        auto& list = params.direct_apps;
        if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
    }
    std::sort(params.direct_apps.begin(), params.direct_apps.end());
    return params;
}

}  // namespace ombrel::service
