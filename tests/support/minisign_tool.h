#pragma once
// Host only: keys and signatures made at test time with Debian's minisign command line, for
// the updater's tests.

#include <string>

#include "support/sandbox.h"

namespace ombrel::test {

class MinisignTool {
  public:
    // Makes a fresh key pair without a password in a folder of the sandbox named `name`.
    MinisignTool(const Sandbox& sandbox, const std::string& name);

    // The two-line public-key file.
    const std::string& public_key_file() const { return public_key_; }
    // The signature file of the bytes with the trusted comment; prehashed (BLAKE2b-512, the
    // tool's default) unless legacy.
    std::string sign(const std::string& bytes, const std::string& trusted_comment,
                     bool legacy = false) const;

  private:
    std::string dir_;
    std::string public_key_;
};

}  // namespace ombrel::test
