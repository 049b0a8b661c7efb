#include "start_params.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "ombrel/common/service_protocol.h"
#include "ombrel/platform/paths.h"

namespace ombrel::service {
namespace {

constexpr std::size_t kMaxDomains = 512;
constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMaxApps = 8;

// A port written as a plain integer: the reader keeps such numbers as integers and turns
// fractions, exponents and "-0" into floats.
bool read_port(const json::Value& request, std::uint16_t& port) {
    auto it = request.find("socks_port");
    if (it == request.end() || !it->is_number_integer()) return false;
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return false;
    auto v = it->get<std::uint64_t>();
    if (v < 1024 || v > 65535) return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

// The first `limit` elements of an array member; none when the member is missing or no
// array. A non-text element reads as the empty text.
std::vector<std::string> first_texts(const json::Value& request, const char* key,
                                     std::size_t limit) {
    std::vector<std::string> out;
    auto it = request.find(key);
    if (it == request.end() || !it->is_array()) return out;
    for (const auto& e : *it) {
        if (out.size() == limit) break;
        out.push_back(e.is_string() ? e.get<std::string>() : std::string());
    }
    return out;
}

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
    StartParams params;
    if (!read_port(request, params.socks_port)) return make_error(std::string(kErrBadPort));

    for (auto& text : first_texts(request, "direct_domains", kMaxDomains)) {
        auto d = normalise_domain(std::move(text));
        if (!d) continue;
        auto& list = params.direct_domains;
        if (std::find(list.begin(), list.end(), *d) == list.end()) list.push_back(std::move(*d));
    }
    std::sort(params.direct_domains.begin(), params.direct_domains.end());

    for (const auto& text : first_texts(request, "direct_apps", kMaxApps)) {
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

    auto ks = request.find("kill_switch");
    params.kill_switch = ks != request.end() && ks->is_boolean() && ks->get<bool>();
    return params;
}

}  // namespace ombrel::service
