#include "ombrel/common/text.h"

#include <cstdint>
#include <cstdio>

namespace ombrel {
namespace {

// Length of the well-formed sequence that starts at s[i], or 0 when none does. On 0,
// *bad gets the length of the maximal ill-formed subpart to replace by one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    *bad = 1;
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            *bad = k;
            return 0;
        }
        unsigned char t = b(i + k);
        unsigned char tlo = k == 1 ? lo : 0x80, thi = k == 1 ? hi : 0xBF;
        if (t < tlo || t > thi) {
            *bad = k;
            return 0;
        }
    }
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0, bad; i < bytes.size();) {
        std::size_t n = utf8_sequence(bytes, i, &bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0, bad; i < bytes.size();) {
        std::size_t n = utf8_sequence(bytes, i, &bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string sanitize_for_log(std::string_view text, std::size_t max_bytes) {
    std::string valid = utf8_lossy(text);
    std::string out;
    out.reserve(valid.size() < max_bytes ? valid.size() : max_bytes);
    for (std::size_t i = 0, bad; i < valid.size();) {
        std::size_t n = utf8_sequence(valid, i, &bad);
        unsigned char c = static_cast<unsigned char>(valid[i]);
        std::string piece;
        if (c == '\n') {
            piece = "\\n";
        } else if (c == '\r') {
            piece = "\\r";
        } else if (c == '\t') {
            piece = "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u{%02x}", c);
            piece = buf;
        } else {
            piece.assign(valid, i, n);
        }
        if (out.size() + piece.size() > max_bytes) {
            out += "\xE2\x80\xA6";
            break;
        }
        out += piece;
        i += n;
    }
    return out;
}

}  // namespace ombrel
