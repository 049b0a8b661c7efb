#pragma once
// Digests through libgcrypt, the one crypto library of both builds.

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel {

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits; empty only when
// libgcrypt is unusable (a linked library older than its headers).
std::string sha256_hex(std::string_view bytes);

// The bytes as lower-case hexadecimal digits, two per byte.
std::string hex_lower(std::string_view bytes);

// The SHA-256 digest of the bytes as its 32 raw bytes; empty when libgcrypt is unusable.
std::string sha256_bytes(std::string_view bytes);

// Bytes from the system's strong random source, for secrets; empty when libgcrypt is
// unusable.
std::string random_bytes(std::size_t count);

}  // namespace ombrel
