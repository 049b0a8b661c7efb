/*
 * Parses minisign public-key and signature files and checks a signature over a byte string with
 * Ed25519 through libgcrypt. Both parsers split the text with lines_of, check the comment
 * prefixes, Base64-decode the data lines and cut them at fixed offsets: a 2-byte algorithm, an
 * 8-byte key id, then the key or the signature. verify_signature first compares key ids, then
 * checks the main signature over the bytes, or over their BLAKE2b-512 digest when prehashed. Only
 * after that does it check the global signature over the signature plus the trusted comment. Both
 * checks go through ed25519_verify, whose three outcomes keep a forged file apart from an unusable
 * crypto library.
 */
#include "update/minisign.h"

#include <gcrypt.h>

#include <vector>

#include "ombrel/common/base64.h"
#include "ombrel/common/crypto_init.h"

namespace ombrel::update {
namespace {

constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

// The lines of a text, each without its line feed and a carriage return before it; a
// final line feed ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Example: "a\r\nb\n" gives "a" and "b"; the final line feed empties the text, so no empty
        // last line follows, while "a\n\nb" gives "a", "" and "b". An empty text gives no lines.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // With no line feed left, substr(0, npos) above took the rest of the text as the last
        // line.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr clamps its count to the text's size, so a text shorter than the prefix compares
    // unequal instead of throwing.
    return text.substr(0, prefix.size()) == prefix;
}

// One Ed25519 check through libgcrypt: the signature (r, then s) over the message.
enum class Check { good, bad, unavailable };
// The signature must hold at least 64 bytes: r is its first 32 and s the next 32.
Check ed25519_verify(std::string_view public_key, std::string_view signature,
                     std::string_view message) {
    if (!ensure_crypto_ready()) return Check::unavailable;
    gcry_sexp_t key = nullptr, sig = nullptr, data = nullptr;
    // The && chain stops at the first build that fails; the handles start null and all three are
    // released below either way.
    const bool built =
        !gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                         int(public_key.size()), public_key.data()) &&
        !gcry_sexp_build(&sig, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(),
                         32, signature.data() + 32) &&
        !gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                         int(message.size()), message.data());
    Check result = Check::unavailable;
    // gcry_pk_verify returns 0 only on success; any other code counts as a bad signature, not as
    // unavailable.
    if (built) result = gcry_pk_verify(sig, data, key) == 0 ? Check::good : Check::bad;
    gcry_sexp_release(key);
    gcry_sexp_release(sig);
    gcry_sexp_release(data);
    return result;
}

}  // namespace

Result<MinisignKey> parse_public_key(std::string_view file_text) {
    auto lines = lines_of(file_text);
    // A trailing line feed after the key line still gives exactly two lines.
    if (lines.size() != 2 || !starts_with(lines[0], "untrusted comment:"))
        return make_error("invalid public key");
    auto raw = base64_decode(lines[1]);
    // 2 + 8 + 32 = 42 bytes; only "Ed" is accepted for a key, never "ED".
    if (!raw || raw->size() != 2 + kKeyIdSize + kKeySize || raw->substr(0, 2) != "Ed")
        return make_error("invalid public key");
    return MinisignKey{raw->substr(2, kKeyIdSize), raw->substr(2 + kKeyIdSize)};
}

Result<MinisignSignature> parse_signature(std::string_view file_text) {
    auto lines = lines_of(file_text);
    constexpr std::string_view kTrusted = "trusted comment: ";
    // The third line must start with the prefix including its space.
    if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment:") ||
        !starts_with(lines[2], kTrusted))
        return make_error("invalid signature");
    auto raw = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // The signature line decodes to 2 + 8 + 64 = 74 bytes, the global signature to exactly 64.
    if (!raw || raw->size() != 2 + kKeyIdSize + kSignatureSize || !global ||
        global->size() != kSignatureSize)
        return make_error("invalid signature");
    MinisignSignature s;
    const std::string algorithm = raw->substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return make_error("invalid signature");
    s.prehashed = algorithm == "ED";
    s.key_id = raw->substr(2, kKeyIdSize);
    s.signature = raw->substr(2 + kKeyIdSize);
    // Taken after lines_of stripped any CR, so this exact text is what the global signature must
    // cover.
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    s.global_signature = std::move(*global);
    return s;
}

Result<void> verify_signature(const MinisignKey& key, const MinisignSignature& signature,
                              std::string_view bytes) {
    // Compared before any crypto, so a wrong key is reported even when libgcrypt cannot be used.
    if (signature.key_id != key.key_id)
        return make_error("the signature was made with another key");
    if (!ensure_crypto_ready()) return make_error("signature verification is unavailable");
    std::string digest;
    if (signature.prehashed) {
        // 64 bytes is the BLAKE2b-512 output size.
        digest.assign(64, '\0');
        gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest.data(), bytes.data(), bytes.size());
    }
    const std::string_view message = signature.prehashed ? std::string_view(digest) : bytes;
    switch (ed25519_verify(key.public_key, signature.signature, message)) {
        case Check::good:
            break;
        case Check::bad:
            return make_error("signature verification failed");
        case Check::unavailable:
            return make_error("signature verification is unavailable");
    }
    // The 64 signature bytes followed by the trusted comment text, with no separator.
    const std::string global_message = signature.signature + signature.trusted_comment;
    switch (ed25519_verify(key.public_key, signature.global_signature, global_message)) {
        case Check::good:
            return {};
        case Check::bad:
            return make_error("the trusted comment was changed");
        case Check::unavailable:
            break;
    }
    return make_error("signature verification is unavailable");
}

}  // namespace ombrel::update
