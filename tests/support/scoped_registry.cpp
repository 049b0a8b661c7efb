/*
 * Sets one registry value for the object's life after remembering the old one, and on destruction
 * writes the old one back or removes the value.
 */
#include "support/scoped_registry.h"

#include <stdexcept>

namespace ombrel::test {

ScopedRegistryValue::ScopedRegistryValue(platform::RegRoot root, std::string key,
                                         std::string name, const platform::RegValue& value)
    : root_(root), key_(std::move(key)), name_(std::move(name)) {
    auto opened = platform::RegKey::create(root_, key_);
    if (!opened) throw std::runtime_error("registry " + key_ + ": " + opened.error());
    // old_ is filled only when the read succeeds and finds a value.
    if (auto old = opened->get(name_)) old_ = std::move(*old);
    auto set = opened->set(name_, value);
    if (!set) throw std::runtime_error("registry " + key_ + "\\" + name_ + ": " + set.error());
}

ScopedRegistryValue::~ScopedRegistryValue() {
    auto key = platform::RegKey::open(root_, key_, true);
    // A key that cannot be opened, or a failed write, leaves the registry as it is.
    if (!key) return;
    if (old_)
        (void)key->set(name_, *old_);
    else
        (void)key->remove(name_);
}

}  // namespace ombrel::test
