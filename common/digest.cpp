#include "ombrel/common/digest.h"

#include <gcrypt.h>

#include "ombrel/common/crypto_init.h"

namespace ombrel {

std::string hex_lower(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    return hex_lower(sha256_bytes(bytes));
}

std::string sha256_bytes(std::string_view bytes) {
    if (!ensure_crypto_ready()) return {};
    std::string digest(32, '\0');
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
    return digest;
}

std::string random_bytes(std::size_t count) {
    if (!ensure_crypto_ready()) return {};
    std::string out(count, '\0');
    gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
    return out;
}

}  // namespace ombrel
