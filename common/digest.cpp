#include "ombrel/common/digest.h"

#include <gcrypt.h>

#include "ombrel/common/crypto_init.h"

namespace ombrel {

std::string sha256_hex(std::string_view bytes) {
    if (!ensure_crypto_ready()) return {};
    unsigned char digest[32];
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest, bytes.data(), bytes.size());
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

}  // namespace ombrel
