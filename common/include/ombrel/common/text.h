#pragma once
// Text helpers for bytes that come from outside (a child's output, a peer's message).

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD (maximal subparts, as
// the Unicode standard recommends and as most decoders do).
std::string utf8_lossy(std::string_view bytes);

// Outside text made safe for one log line: valid UTF-8, control characters (line ends
// included) written as \n, \r, \t or \u{XX}, and at most max_bytes long before an ellipsis
// "…" that marks the cut. The cut never splits a character.
std::string sanitize_for_log(std::string_view text, std::size_t max_bytes = 2048);

}  // namespace ombrel
