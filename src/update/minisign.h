#pragma once
// minisign signatures (Ed25519), the format that signs the client's update packages.
//
// The public-key file has two lines: an untrusted comment, then the Base64 of "Ed", the
// 8-byte key id and the 32-byte public key. The signature file has four: an untrusted
// comment; the Base64 of the algorithm ("Ed": the signature is over the file itself, "ED":
// over its BLAKE2b-512 digest), the key id and the 64-byte signature; "trusted comment: "
// and a text; the Base64 of the 64-byte global signature over the signature followed by that
// text. Only the trusted comment and the file are vouched for by the key; the untrusted
// comments are never read.

#include <string>
#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel::update {

struct MinisignKey {
    std::string key_id;      // 8 bytes
    std::string public_key;  // 32 bytes
};

struct MinisignSignature {
    bool prehashed = false;
    std::string key_id;     // 8 bytes
    std::string signature;  // 64 bytes
    std::string trusted_comment;
    std::string global_signature;  // 64 bytes
};

// The key of a public-key file. Error: "invalid public key".
Result<MinisignKey> parse_public_key(std::string_view file_text);

// The parts of a signature file (lines may end with CR LF). Error: "invalid signature".
Result<MinisignSignature> parse_signature(std::string_view file_text);

// Checks that the signature was made by the key over the bytes, and that its trusted
// comment is the one signed with it. Errors: "the signature was made with another key",
// "signature verification failed", "the trusted comment was changed", or "signature
// verification is unavailable" when the crypto library cannot be used.
Result<void> verify_signature(const MinisignKey& key, const MinisignSignature& signature,
                              std::string_view bytes);

}  // namespace ombrel::update
