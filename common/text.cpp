/*
 * UTF-8 helpers built on one validator, utf8_sequence, which measures each well-formed sequence or
 * the ill-formed bytes to replace. Validation, lossy repair, trimming, capping, log sanitizing and
 * decoding to code points all walk the bytes through it. decode_sequence turns a measured sequence
 * into its code point, and append_utf8 goes the other way.
 */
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
    // Lead bytes C0, C1 and F5 to FF, as well as stray continuation bytes, start no sequence and
    // are replaced one byte at a time.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // The narrowed second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and code
        // points past U+10FFFF (F4), as UTF-8 requires.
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
        // A bad byte at position k ends the ill-formed part before it: "E2 41" gives bad 1, so 41
        // is read again as a character of its own.
        if (t < tlo || t > thi) {
            *bad = k;
            return 0;
        }
    }
    return len;
}

// The code point of the well-formed sequence of length n at s[i].
char32_t decode_sequence(std::string_view s, std::size_t i, std::size_t n) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (n == 1) return b(0);
    // Keeps the payload bits of the lead byte: C3 A9 gives 03 and 29, and (03 << 6) | 29 = E9.
    char32_t c = b(0) & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (b(k) & 0x3F);
    return c;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t bad;
    while (!text.empty()) {
        std::size_t n = utf8_sequence(text, 0, &bad);
        if (n == 0 || !is_white_space(decode_sequence(text, 0, n))) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        // The last character starts at the last byte that is no continuation byte.
        std::size_t start = text.size() - 1;
        // At most three continuation bytes are stepped over, the most a well-formed character can
        // end with.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t n = utf8_sequence(text, start, &bad);
        // Trimming stops at an ill-formed or non-space last character, so a lone trailing
        // continuation byte stays.
        if (n != text.size() - start || !is_white_space(decode_sequence(text, start, n))) break;
        text.remove_suffix(n);
    }
    return text;
}

std::size_t utf8_valid_prefix(std::string_view bytes) {
    std::size_t i = 0;
    for (std::size_t bad; i < bytes.size();) {
        // Most text is ASCII: a run of it needs no decoding.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = utf8_sequence(bytes, i, &bad);
        // Stops at the first ill-formed sequence, including a truncated one at the end, so the
        // result is the length of the valid prefix.
        if (n == 0) break;
        i += n;
    }
    return i;
}

bool is_valid_utf8(std::string_view bytes) {
    return utf8_valid_prefix(bytes) == bytes.size();
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0, bad; i < bytes.size();) {
        std::size_t n = utf8_sequence(bytes, i, &bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Skips the whole ill-formed part measured by utf8_sequence and emits one replacement
            // character for it.
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string utf8_capped(std::string_view bytes, std::size_t max_bytes) {
    std::string out = utf8_lossy(bytes);
    if (out.size() <= max_bytes) return out;
    std::size_t cut = max_bytes;
    // Back up over continuation bytes to the start of the character that would be split.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "\xE2\x80\xA6";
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
        // Stops before the first piece that would overflow, so no character or escape is ever
        // split, and adds a marker.
        if (out.size() + piece.size() > max_bytes) {
            out += "\xE2\x80\xA6";
            break;
        }
        out += piece;
        i += n;
    }
    return out;
}

std::optional<std::u32string> utf8_to_code_points(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0, bad; i < bytes.size();) {
        std::size_t n = utf8_sequence(bytes, i, &bad);
        // Any ill-formed byte makes the whole conversion fail instead of being repaired.
        if (n == 0) return std::nullopt;
        out.push_back(decode_sequence(bytes, i, n));
        i += n;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    // Picks the encoded length by range: U+20AC is below 10000, so it becomes E2 82 AC.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string code_points_to_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) append_utf8(out, c);
    return out;
}

int hex_digit_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

}  // namespace ombrel
