#pragma once
// A registry value set for the fixture's life; afterwards it is put back as it was, or
// removed when there was none.

#include <optional>
#include <string>

#include "ombrel/platform/registry.h"

namespace ombrel::test {

class ScopedRegistryValue {
  public:
    // Throws when the value cannot be set; the key is created when missing.
    ScopedRegistryValue(platform::RegRoot root, std::string key, std::string name,
                        const platform::RegValue& value);
    ~ScopedRegistryValue();
    ScopedRegistryValue(const ScopedRegistryValue&) = delete;
    ScopedRegistryValue& operator=(const ScopedRegistryValue&) = delete;

  private:
    platform::RegRoot root_;
    std::string key_;
    std::string name_;
    std::optional<platform::RegValue> old_;  // nullopt: there was none
};

}  // namespace ombrel::test
