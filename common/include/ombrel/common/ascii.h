#pragma once
// ASCII letter case, for the protocol texts that ignore it (header names, URL schemes, the
// "localhost" of a proxy text, domain names we compare). Only A-Z and a-z change; every
// other byte, UTF-8 included, stays as it is.

#include <algorithm>
#include <string>
#include <string_view>

namespace ombrel {

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

// The texts are equal once ASCII letters are folded to one case.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace ombrel
