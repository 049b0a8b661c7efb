/*
 * Reads IPv4 and IPv6 address texts strictly and returns their bytes high byte first, or nullopt.
 * parse_ipv6_text splits the text at its single "::" and hands each side to read_groups.
 * read_groups turns hexadecimal pieces into 16-bit groups and passes a dotted last piece to
 * parse_ipv4_text. Head groups fill the address from the front and tail groups from the back, with
 * zeros left between them. mapped_ipv4 and is_address_text build on these two parsers.
 */
#include "url/ip_text.h"

#include "ombrel/common/text.h"

#include <vector>

namespace ombrel::url {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Splits at every ':'; an empty text gives no pieces, and a stray ':' (as in ":::") gives an
// empty piece, which read_groups refuses.
std::vector<std::string_view> split_groups(std::string_view text) {
    std::vector<std::string_view> pieces;
    // Without this return an empty side would give one empty piece, so the empty side of "::1"
    // would be refused.
    if (text.empty()) return pieces;
    for (;;) {
        std::size_t colon = text.find(':');
        pieces.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) return pieces;
        text.remove_prefix(colon + 1);
    }
}

// Appends the 16-bit groups of one side of "::" to `out`; the last piece of the whole
// address may be a dotted IPv4 address (two groups).
bool read_groups(std::string_view side, bool may_end_in_ipv4, std::vector<std::uint16_t>& out) {
    auto pieces = split_groups(side);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view piece = pieces[i];
        if (may_end_in_ipv4 && i + 1 == pieces.size() && piece.find('.') != piece.npos) {
            auto v4 = parse_ipv4_text(piece);
            if (!v4) return false;
            out.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
            out.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
            continue;
        }
        // One to four digits keep a group within 0xFFFF. A negative digit value marks a character
        // that is not hexadecimal.
        if (piece.empty() || piece.size() > 4) return false;
        unsigned value = 0;
        for (char c : piece) {
            int h = hex_digit_value(static_cast<unsigned char>(c));
            if (h < 0) return false;
            value = value << 4 | static_cast<unsigned>(h);
        }
        out.push_back(static_cast<std::uint16_t>(value));
    }
    return true;
}

}  // namespace

std::optional<Ipv4Bytes> parse_ipv4_text(std::string_view text) {
    Ipv4Bytes bytes{};
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t n = 0;
        while (n < text.size() && n < 4 && is_digit(text[n])) ++n;
        // Rejects "01" but accepts "0". A part with no digits at all, as in "1..2", also fails.
        if (n == 0 || n > 3 || (n > 1 && text[0] == '0')) return std::nullopt;
        unsigned value = 0;
        for (std::size_t k = 0; k < n; ++k)
            value = value * 10 + static_cast<unsigned>(text[k] - '0');
        if (value > 255) return std::nullopt;
        bytes[part] = static_cast<std::uint8_t>(value);
        text.remove_prefix(n);
    }
    // Anything after the fourth number fails the whole text, such as a fifth part or a port.
    if (!text.empty()) return std::nullopt;
    return bytes;
}

std::optional<Ipv6Bytes> parse_ipv6_text(std::string_view text) {
    std::vector<std::uint16_t> head, tail;
    std::size_t gap = text.find("::");
    bool compressed = gap != std::string_view::npos;
    if (!compressed) {
        if (!read_groups(text, true, head) || head.size() != 8) return std::nullopt;
    } else {
        std::string_view before = text.substr(0, gap), after = text.substr(gap + 2);
        // A second "::" after the first fails. ":::" is caught instead by the empty piece its
        // remaining ':' gives.
        if (after.find("::") != after.npos) return std::nullopt;
        // "::" stands for at least one zero group.
        if (!read_groups(before, false, head) || !read_groups(after, true, tail) ||
            head.size() + tail.size() > 7)
            return std::nullopt;
    }
    // Example: "1::2" gives head {1} and tail {2}, so the groups are 1,0,0,0,0,0,0,2.
    std::uint16_t groups[8] = {};
    for (std::size_t i = 0; i < head.size(); ++i) groups[i] = head[i];
    for (std::size_t i = 0; i < tail.size(); ++i) groups[8 - tail.size() + i] = tail[i];
    Ipv6Bytes bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        // Each group is stored high byte first.
        bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
    }
    return bytes;
}

std::optional<Ipv4Bytes> mapped_ipv4(const Ipv6Bytes& address) {
    // Bytes 0 to 9 must be zero and bytes 10 and 11 must be 0xFF. The IPv4 address is the last
    // four bytes.
    for (std::size_t i = 0; i < 10; ++i)
        if (address[i] != 0) return std::nullopt;
    if (address[10] != 0xFF || address[11] != 0xFF) return std::nullopt;
    return Ipv4Bytes{address[12], address[13], address[14], address[15]};
}

bool is_address_text(std::string_view text) {
    return parse_ipv4_text(text).has_value() || parse_ipv6_text(text).has_value();
}

}  // namespace ombrel::url
