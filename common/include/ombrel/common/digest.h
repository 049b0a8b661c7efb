#pragma once
// Digests through libgcrypt, the one crypto library of both builds.

#include <string>
#include <string_view>

namespace ombrel {

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits; empty only when
// libgcrypt is unusable (a linked library older than its headers).
std::string sha256_hex(std::string_view bytes);

}  // namespace ombrel
