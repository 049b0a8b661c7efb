#include "shell/link_opener.h"

#include <optional>

#include "ombrel/common/text.h"
#include "ombrel/platform/open_url.h"

namespace ombrel::shell {
namespace {

// The text before the "*" of the pattern that the address matches, or nothing.
std::optional<std::string_view> scope_prefix(std::string_view url) {
    for (std::string_view pattern : kLinkScope) {
        std::string_view prefix = pattern.substr(0, pattern.size() - 1);
        if (url.size() < prefix.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < prefix.size() && same; ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == prefix[i];
        }
        if (same) return prefix;
    }
    return std::nullopt;
}

// Control characters (C0, DEL, C1), spaces of every kind and quotes.
bool safe_characters(std::string_view url) {
    auto code_points = utf8_to_code_points(url);
    if (!code_points) return false;
    for (char32_t c : *code_points) {
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || is_white_space(c)) return false;
        if (c == U'"' || c == U'\'' || c == U'`') return false;
    }
    return true;
}

// For a web address: the authority, up to the path, query or fragment, must name a host and
// no user. A backslash does not end it here: browsers read it as "/", other programs may not,
// and an "@" after it would mean another host to them.
bool plain_authority(std::string_view rest) {
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    if (authority.front() == '[') return true;  // an IPv6 address
    return !authority.substr(0, authority.rfind(':')).empty();
}

}  // namespace

bool link_allowed(std::string_view url) {
    auto prefix = scope_prefix(url);
    if (!prefix || !safe_characters(url)) return false;
    if (prefix->ends_with("//")) return plain_authority(url.substr(prefix->size()));
    return true;
}

Result<void> open_link(std::string_view url) {
    if (!link_allowed(url)) return make_error("url not allowed");
    return platform::open_url(url);
}

}  // namespace ombrel::shell
