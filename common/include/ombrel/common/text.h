#pragma once
// Text helpers for bytes that come from outside (a child's output, a peer's message).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Length of the longest well-formed UTF-8 prefix: the offset of the first ill-formed byte,
// or bytes.size() when there is none.
std::size_t utf8_valid_prefix(std::string_view bytes);

// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD (maximal subparts, as
// the Unicode standard recommends and as most decoders do).
std::string utf8_lossy(std::string_view bytes);

// The bytes as UTF-8 (as utf8_lossy) and at most max_bytes long before an ellipsis "…"
// that marks a cut. The cut never splits a character; nothing else is changed.
std::string utf8_capped(std::string_view bytes, std::size_t max_bytes);

// Outside text made safe for one log line: valid UTF-8, control characters (line ends
// included) written as \n, \r, \t or \u{XX}, and at most max_bytes long before an ellipsis
// "…" that marks the cut. The cut never splits a character.
std::string sanitize_for_log(std::string_view text, std::size_t max_bytes = 2048);

// True for the code points of Unicode's White_Space property (tab to carriage return, space,
// U+0085, no-break space, the ogham space mark, the spaces U+2000 to U+200A, the line and
// paragraph separators, U+202F, U+205F and the ideographic space).
bool is_white_space(char32_t c);

// The text without White_Space characters at either end. Ill-formed bytes count as text, so
// trimming stops at them.
std::string_view trim_white_space(std::string_view text);

// The code points of well-formed UTF-8, or nullopt when the bytes are not well-formed.
std::optional<std::u32string> utf8_to_code_points(std::string_view bytes);

// UTF-8 of Unicode scalar values (no surrogates, nothing past U+10FFFF).
std::string code_points_to_utf8(std::u32string_view code_points);

// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// The value of one hexadecimal digit, or -1 when the character is none.
int hex_digit_value(char32_t c);

}  // namespace ombrel
