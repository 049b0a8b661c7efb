/*
 * Parses absolute URLs with the http, https, ws, wss or ftp scheme into a Url, using the states
 * and error names of the WHATWG URL Standard's parser for special URLs, and serializes them back
 * with href. parse_url trims the input, strips tabs and line breaks, then walks it code point by
 * code point through a State machine that shares one buffer. A state that must look at a code
 * point again moves the pointer back. Hosts go through parse_host, which picks bracketed IPv6, a
 * number-ending IPv4 or an IDNA domain. Path, query and fragment are percent-encoded as they are
 * read, and each failure returns an error name instead of a Url.
 */
#include "url/url.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "ombrel/common/text.h"
#include "url/idna.h"

namespace ombrel::url {
namespace {

// Lies above every Unicode code point, so it never equals a real input character; it marks reading
// past either end.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_hex_digit(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alpha(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char32_t ascii_lower(char32_t c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// ---- Percent-encoding ------------------------------------------------------------------------

enum class EncodeSet { Fragment, Query, SpecialQuery, Path, Userinfo };

// Sets nest by falling through: Userinfo adds its characters to Path's, Path adds to Query's, and
// SpecialQuery adds the apostrophe to Query's, while Fragment stands apart. Controls, DEL and
// everything beyond ASCII belong to every set.
bool in_encode_set(char32_t c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Userinfo:
            if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                (c >= '[' && c <= ']') || c == '|') {
                return true;
            }
            [[fallthrough]];
        case EncodeSet::Path:
            if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
            [[fallthrough]];
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return c == '\'' || in_encode_set(c, EncodeSet::Query);
    }
    return false;
}

void percent_encode(char32_t c, EncodeSet set, std::string& out) {
    static const char kHex[] = "0123456789ABCDEF";
    // A code point outside the set is printable ASCII, so one char holds it.
    if (!in_encode_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    // Example: U+00E9 is written as its two UTF-8 bytes, "%C3%A9".
    for (unsigned char byte : code_points_to_utf8(std::u32string_view(&c, 1))) {
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A '%' not followed by two hex digits is copied as it stands, so "%zz" and a trailing
        // "%4" survive unchanged.
        if (in[i] == '%' && i + 2 < in.size() &&
            is_ascii_hex_digit(static_cast<unsigned char>(in[i + 1])) &&
            is_ascii_hex_digit(static_cast<unsigned char>(in[i + 2]))) {
            out += static_cast<char>(hex_digit_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                     hex_digit_value(static_cast<unsigned char>(in[i + 2])));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// ---- IPv4 ----------------------------------------------------------------------------------

// A value above every limit the IPv4 parser checks, so that long numbers need no big integers.
constexpr std::uint64_t kTooBig = std::uint64_t{1} << 40;

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal; nullopt on failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    // Example: "0x1F" reads as 31, "017" reads as 15 in octal, and "0" alone stays decimal. "0x"
    // with no digits left reads as 0.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char ch : input) {
        auto c = static_cast<unsigned char>(ch);
        unsigned digit;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = static_cast<unsigned>(hex_digit_value(c));
        } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        // Clamping after each digit keeps value * radix within 64 bits. A clamped value still
        // fails every range check in parse_ipv4.
        if (value > kTooBig) value = kTooBig;
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Decides whether a host must be read as IPv4. One trailing empty label is ignored, then the last
// label counts if it is all decimal digits or a valid IPv4 number. Example: "a.0x10." counts,
// while "example.com" and "" do not.
bool ends_in_a_number(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    // One trailing dot is allowed, as in "1.2.3.4.". A lone empty part is not dropped and then
    // fails as non-numeric.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return make_error("IPv4-too-many-parts");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return make_error("IPv4-non-numeric-part");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return make_error("IPv4-out-of-range-part");
    }
    // The last number fills every byte the others leave, so with n numbers it must be below
    // 2^(8*(5-n)). Example: "0x7f.1" gives 127 and 1; since 1 < 2^24, the address is (127 << 24) +
    // 1, serialized as 127.0.0.1.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return make_error("IPv4-out-of-range-part");
    }
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) out += '.';
    }
    return out;
}

// ---- IPv6 ----------------------------------------------------------------------------------

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    // Holds the piece index where "::" sits, or -1 while none has been seen.
    int compress = -1;
    std::size_t pointer = 0;
    auto c = [&]() { return pointer < input.size() ? input[pointer] : kEof; };
    auto remaining_starts_with = [&](char32_t ch) {
        return pointer + 1 < input.size() && input[pointer + 1] == ch;
    };
    if (c() == ':') {
        if (!remaining_starts_with(':')) return make_error("IPv6-invalid-compression");
        pointer += 2;
        compress = ++piece_index;
    }
    while (c() != kEof) {
        if (piece_index == 8) return make_error("IPv6-too-many-pieces");
        if (c() == ':') {
            if (compress != -1) return make_error("IPv6-multiple-compression");
            ++pointer;
            // The piece index skipped here stays zero, so "::" always stands for at least one zero
            // piece. For example "1:2:3:4::5:6:7:8" runs out of pieces.
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0, length = 0;
        // Reads up to four hex digits per piece. A fifth digit then meets the checks below and
        // fails.
        while (length < 4 && is_ascii_hex_digit(c())) {
            value = value * 0x10 + static_cast<unsigned>(hex_digit_value(c()));
            ++pointer;
            ++length;
        }
        if (c() == '.') {
            if (length == 0) return make_error("IPv4-in-IPv6-invalid-code-point");
            // The digits read as hexadecimal are given back so they can be read again as decimal
            // IPv4 numbers.
            pointer -= length;
            // A piece_index above 6 leaves fewer than two pieces for the IPv4 part.
            if (piece_index > 6) return make_error("IPv4-in-IPv6-too-many-pieces");
            int numbers_seen = 0;
            while (c() != kEof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return make_error("IPv4-in-IPv6-invalid-code-point");
                    }
                }
                if (!is_ascii_digit(c())) return make_error("IPv4-in-IPv6-invalid-code-point");
                while (is_ascii_digit(c())) {
                    int number = static_cast<int>(c() - '0');
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return make_error("IPv4-in-IPv6-invalid-code-point");
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return make_error("IPv4-in-IPv6-out-of-range-part");
                    ++pointer;
                }
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return make_error("IPv4-in-IPv6-too-few-parts");
            break;
        } else if (c() == ':') {
            ++pointer;
            // A single trailing ':' after a piece fails. In "1::" the second ':' is handled by the
            // compression branch instead.
            if (c() == kEof) return make_error("IPv6-invalid-code-point");
        } else if (c() != kEof) {
            return make_error("IPv6-invalid-code-point");
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // Pieces written after "::" are moved to the end of the address by swapping with the zeros
    // there. Example: "1::2" has compress 2 and piece 2 holding 2, so one swap moves it to piece
    // 7, giving 1,0,0,0,0,0,0,2.
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return make_error("IPv6-too-few-pieces");
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces becomes "::".
    int compress = -1, longest = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > longest) {
            longest = j - i;
            compress = i;
        }
        i = j;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        // After the "::", zero pieces of the compressed run are skipped until a nonzero piece ends
        // it.
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // At the start both colons are written here; elsewhere the previous piece already
            // ended in ':'. Example: 1,0,0,0,0,0,0,2 gives "[1::2]", all zeros give "[::]", and a
            // lone zero piece is never compressed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        // Writes hex digits without leading zeros. The loop runs once for a zero piece, so it
        // prints "0".
        for (unsigned v = address[i]; piece.empty() || v != 0; v >>= 4)
            piece.insert(0, 1, kHex[v & 0xF]);
        out += piece;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// ---- The URL parser ------------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    // Only these schemes have a default port, and parse_url rejects every scheme that has none.
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}

// The percent-encoded dots match in either case, as in ".%2E" or "%2E%2e".
bool is_double_dot(std::string_view s) {
    if (s == "..") return true;
    std::string lower(s);
    for (char& ch : lower) ch = static_cast<char>(ascii_lower(static_cast<unsigned char>(ch)));
    return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    PathStart,
    Path,
    Query,
    Fragment,
};

}  // namespace

// Bracketed text must be an IPv6 address. Anything else is percent-decoded, mapped by
// domain_to_ascii and then read as IPv4 if its last label is a number. In that case an invalid
// IPv4 fails the whole host instead of falling back to a domain. host.text keeps the serialized
// form that href prints.
Result<Host> parse_host(std::string_view input) {
    Host host;
    if (!input.empty() && input.front() == '[') {
        // A lone "[" also ends up here, since its last character is not ']'.
        if (input.back() != ']' || input.size() < 2) return make_error("IPv6-unclosed");
        auto code_points = utf8_to_code_points(input.substr(1, input.size() - 2));
        if (!code_points) return make_error("IPv6-invalid-code-point");
        auto address = parse_ipv6(*code_points);
        if (!address) return std::move(address).take_error();
        host.kind = HostKind::Ipv6;
        host.ipv6 = *address;
        host.text = serialize_ipv6(host.ipv6);
        return host;
    }
    if (input.empty()) return make_error("host-missing");
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return std::move(ascii).take_error();
    if (ends_in_a_number(*ascii)) {
        auto ipv4 = parse_ipv4(*ascii);
        if (!ipv4) return std::move(ipv4).take_error();
        host.kind = HostKind::Ipv4;
        host.ipv4 = *ipv4;
        host.text = serialize_ipv4(host.ipv4);
        return host;
    }
    host.kind = HostKind::Domain;
    host.text = std::move(*ascii);
    return host;
}

// Each segment gets a leading '/', so a path of one empty segment gives "/" and an empty path
// gives "".
std::string Url::pathname() const {
    std::string out;
    for (const auto& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    // A Url only ever holds a scheme with a default port, so every href has an authority
    // introduced by "://".
    std::string out = scheme + "://";
    // Userinfo is written when either part is set; a password alone appears as ":password@".
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += '@';
    }
    out += host.text;
    if (port) out += ":" + std::to_string(*port);
    out += pathname();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<Url> parse_url(std::string_view raw) {
    auto decoded = utf8_to_code_points(raw);
    if (!decoded) return make_error("invalid-URL-unit");
    // Leading and trailing C0 controls and spaces go, and so does every tab and line break.
    std::u32string input;
    {
        // Code points up to U+0020 cover the C0 controls and space.
        std::size_t begin = 0, end = decoded->size();
        while (begin < end && (*decoded)[begin] <= 0x20) ++begin;
        while (end > begin && (*decoded)[end - 1] <= 0x20) --end;
        for (std::size_t i = begin; i < end; ++i) {
            char32_t c = (*decoded)[i];
            if (c != 0x09 && c != 0x0A && c != 0x0D) input += c;
        }
    }

    Url url;
    State state = State::SchemeStart;
    std::u32string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // The pointer is signed because a state may step back to -1 before the first code point. at()
    // returns kEof outside the input.
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    std::ptrdiff_t pointer = 0;
    auto at = [&](std::ptrdiff_t p) { return p >= 0 && p < size ? input[p] : kEof; };
    auto buffer_utf8 = [&]() { return code_points_to_utf8(buffer); };

    // Each pass handles one code point, and a state that must see it again decrements pointer
    // before the loop increments it. The pass at pointer == size hands kEof to the current state.
    // The loop ends only after a pass that leaves pointer at or past the end.
    for (;; ++pointer) {
        const char32_t c = at(pointer);
        switch (state) {
            case State::SchemeStart:
                if (!is_ascii_alpha(c)) return make_error("missing-scheme-non-relative-URL");
                buffer += ascii_lower(c);
                state = State::Scheme;
                break;

            case State::Scheme:
                if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += ascii_lower(c);
                } else if (c == ':') {
                    url.scheme = buffer_utf8();
                    buffer.clear();
                    if (!default_port(url.scheme)) return make_error("unsupported-scheme");
                    state = State::SpecialAuthoritySlashes;
                } else {
                    return make_error("missing-scheme-non-relative-URL");
                }
                break;

            case State::SpecialAuthoritySlashes:
                // Consumes "//" if present; otherwise the same code point goes to the next state.
                // That state also skips any run of '/' or '\\'.
                if (c == '/' && at(pointer + 1) == '/') {
                    ++pointer;
                } else {
                    --pointer;
                }
                state = State::SpecialAuthorityIgnoreSlashes;
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --pointer;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (char32_t cp : buffer) {
                        // The first ':' of the whole userinfo switches output to the password and
                        // is dropped. Later colons are encoded into the password, even across
                        // further '@' signs.
                        if (cp == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(cp, EncodeSet::Userinfo,
                                       password_token_seen ? url.password : url.username);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
                    if (at_sign_seen && buffer.empty()) return make_error("host-missing");
                    pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += c;
                }
                break;

            case State::Host:
                // A ':' inside brackets belongs to an IPv6 literal, not to a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return make_error("host-missing");
                    auto host = parse_host(buffer_utf8());
                    if (!host) return std::move(host).take_error();
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
                    // The delimiter is left for PathStart to see.
                    --pointer;
                    if (buffer.empty()) return make_error("host-missing");
                    auto host = parse_host(buffer_utf8());
                    if (!host) return std::move(host).take_error();
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += c;
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer += c;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char32_t d : buffer) {
                            // The range is checked after each digit, so long digit strings fail
                            // before the sum can overflow.
                            port = port * 10 + (d - '0');
                            if (port > 65535) return make_error("port-out-of-range");
                        }
                        if (port != default_port(url.scheme)) {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --pointer;
                } else {
                    return make_error("port-invalid");
                }
                break;

            case State::PathStart:
                state = State::Path;
                if (c != '/' && c != '\\') --pointer;
                break;

            case State::Path:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    const bool slash = c == '/' || c == '\\';
                    std::string segment = buffer_utf8();
                    // Segments are compared after percent-encoding, hence the "%2e" forms. ".."
                    // removes the last segment; at the end of the path, ".." and "." leave an
                    // empty segment so the path keeps its trailing slash, as "/a/b/.." gives
                    // "/a/".
                    if (is_double_dot(segment)) {
                        if (!url.path.empty()) url.path.pop_back();
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(segment)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        url.path.push_back(std::move(segment));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    // The buffer holds the segment already percent-encoded, as ASCII.
                    std::string encoded;
                    percent_encode(c, EncodeSet::Path, encoded);
                    buffer.append(encoded.begin(), encoded.end());
                }
                break;

            case State::Query:
                if (c == '#' || c == kEof) {
                    // The query stays as code points until '#' or the end, then is encoded with
                    // the special-query set, which also encodes the apostrophe.
                    for (char32_t cp : buffer)
                        percent_encode(cp, EncodeSet::SpecialQuery, *url.query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    buffer += c;
                }
                break;

            case State::Fragment:
                // kEof adds nothing here; it only lets the loop end.
                if (c != kEof) percent_encode(c, EncodeSet::Fragment, *url.fragment);
                break;
        }
        if (pointer >= size) break;
    }
    return url;
}

}  // namespace ombrel::url
