#pragma once
// Base64 of the standard alphabet (RFC 4648 section 4), read strictly.

#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

// The decoded bytes, or nullopt unless the text is canonical standard Base64: only the
// characters A-Z, a-z, 0-9, "+" and "/", a length that is a multiple of four with "=" padding
// at the end only, and zero bits wherever the last character carries more than the data.
// The empty text decodes to no bytes.
std::optional<std::string> base64_decode(std::string_view text);

// The canonical standard Base64 of the bytes, with "=" padding.
std::string base64_encode(std::string_view bytes);

}  // namespace ombrel
