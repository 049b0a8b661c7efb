// Linux stand-in for DPAPI: the same contract (only this user gets the bytes back; changed or
// foreign data gives nothing) in a simple, honest form, AES-256-GCM under a per-user key file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ombrel/common/crypto_init.h"
#include "ombrel/platform/files.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/protect.h"

namespace ombrel::platform {
namespace {

// Sealed form: magic, version, nonce, ciphertext, tag. The magic and version are
// authenticated too, so a changed header fails like changed content.
constexpr std::string_view kHeader{"OMBP\x01", 5};
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;

using Key = std::array<unsigned char, kKeySize>;

std::optional<std::filesystem::path> key_path() {
    auto dir = roaming_data_dir("ombrel-protect");
    if (!dir) return std::nullopt;
    return *dir / "user.key";
}

// The key, when the file is a regular file of this user that nobody else can read. `missing`
// tells a file that does not exist from one that is unusable.
std::optional<Key> read_key(const std::filesystem::path& path, bool* missing = nullptr) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (missing) *missing = fd < 0 && errno == ENOENT;
    if (fd < 0) return std::nullopt;
    struct stat st;
    Key key{};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kKeySize) &&
              ::read(fd, key.data(), kKeySize) == static_cast<ssize_t>(kKeySize);
    ::close(fd);
    if (!ok) return std::nullopt;
    return key;
}

// Creates the key file when there is none. The key is written to a private temporary file
// and linked into place, so a reader never sees a partial key and, when two processes race,
// the first key to land wins and the other is discarded.
std::optional<Key> read_or_create_key(const std::filesystem::path& path) {
    bool missing = false;
    if (auto key = read_key(path, &missing)) return key;
    if (!missing) return std::nullopt;
    if (!create_dirs(path.parent_path())) return std::nullopt;
    Key key;
    gcry_randomize(key.data(), key.size(), GCRY_VERY_STRONG_RANDOM);
    std::string tmp = path.string() + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());  // mode 0600
    if (fd < 0) return std::nullopt;
    bool written =
        ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (written && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) written = false;
    ::unlink(tmp.c_str());
    if (!written) return std::nullopt;
    return read_key(path);
}

struct Cipher {
    gcry_cipher_hd_t hd = nullptr;
    ~Cipher() {
        if (hd) gcry_cipher_close(hd);
    }
    bool open(const Key& key, const unsigned char* nonce) {
        return gcry_cipher_open(&hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) == 0 &&
               gcry_cipher_setkey(hd, key.data(), key.size()) == 0 &&
               gcry_cipher_setiv(hd, nonce, kNonceSize) == 0 &&
               gcry_cipher_authenticate(hd, kHeader.data(), kHeader.size()) == 0;
    }
};

}  // namespace

std::optional<std::string> protect_for_user(std::string_view bytes) {
    if (!ensure_crypto_ready()) return std::nullopt;
    auto path = key_path();
    if (!path) return std::nullopt;
    auto key = read_or_create_key(*path);
    if (!key) return std::nullopt;

    std::string out(kHeader.size() + kNonceSize + bytes.size() + kTagSize, '\0');
    auto* base = reinterpret_cast<unsigned char*>(out.data());
    std::memcpy(base, kHeader.data(), kHeader.size());
    unsigned char* nonce = base + kHeader.size();
    unsigned char* body = nonce + kNonceSize;
    gcry_create_nonce(nonce, kNonceSize);
    Cipher cipher;
    if (!cipher.open(*key, nonce)) return std::nullopt;
    if (!bytes.empty() &&
        gcry_cipher_encrypt(cipher.hd, body, bytes.size(), bytes.data(), bytes.size()) != 0)
        return std::nullopt;
    if (gcry_cipher_gettag(cipher.hd, body + bytes.size(), kTagSize) != 0) return std::nullopt;
    return out;
}

std::optional<std::string> unprotect_for_user(std::string_view bytes) {
    if (bytes.size() < kHeader.size() + kNonceSize + kTagSize ||
        bytes.substr(0, kHeader.size()) != kHeader)
        return std::nullopt;
    if (!ensure_crypto_ready()) return std::nullopt;
    auto path = key_path();
    if (!path) return std::nullopt;
    // No key means nothing was ever protected here: the data cannot be ours.
    auto key = read_key(*path);
    if (!key) return std::nullopt;

    const auto* nonce = reinterpret_cast<const unsigned char*>(bytes.data()) + kHeader.size();
    const unsigned char* body = nonce + kNonceSize;
    std::size_t body_size = bytes.size() - kHeader.size() - kNonceSize - kTagSize;
    std::string out(body_size, '\0');
    Cipher cipher;
    if (!cipher.open(*key, nonce)) return std::nullopt;
    if (body_size != 0 &&
        gcry_cipher_decrypt(cipher.hd, out.data(), body_size, body, body_size) != 0)
        return std::nullopt;
    if (gcry_cipher_checktag(cipher.hd, body + body_size, kTagSize) != 0) {
        // Never hand out bytes that failed authentication, not even by accident.
        std::fill(out.begin(), out.end(), '\0');
        return std::nullopt;
    }
    return out;
}

}  // namespace ombrel::platform
