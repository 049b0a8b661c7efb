#pragma once
// The origin of the page's address, written once for both web views.

#include <string>
#include <string_view>

namespace ombrel::platform::detail {

// "scheme://host:port" of an address: the text before the first "/" after "://" (the whole
// address when it has no path).
inline std::string origin_of(std::string_view url) {
    std::size_t scheme = url.find("://");
    std::size_t path = scheme == std::string_view::npos ? std::string_view::npos : url.find('/', scheme + 3);
    return std::string(path == std::string_view::npos ? url : url.substr(0, path));
}

// Whether the address is at that origin: the origin itself, or followed by a path, a query
// or a fragment (so "http://127.0.0.1:80" does not take in "http://127.0.0.1:8080").
inline bool same_origin(std::string_view url, std::string_view origin) {
    if (!url.starts_with(origin)) return false;
    if (url.size() == origin.size()) return true;
    char next = url[origin.size()];
    return next == '/' || next == '?' || next == '#';
}

}  // namespace ombrel::platform::detail
