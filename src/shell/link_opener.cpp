#include "shell/link_opener.h"

#include "ombrel/platform/open_url.h"

namespace ombrel::shell {

bool link_allowed(std::string_view url) {
    for (std::string_view pattern : kLinkScope) {
        std::string_view prefix = pattern.substr(0, pattern.size() - 1);
        if (url.size() < prefix.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < prefix.size() && same; ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == prefix[i];
        }
        if (same) return true;
    }
    return false;
}

Result<void> open_link(std::string_view url) {
    if (!link_allowed(url)) return make_error("url not allowed");
    return platform::open_url(url);
}

}  // namespace ombrel::shell
