#pragma once
// A fixture over the per-user Internet Settings values that the system proxy's operations
// read and write: the real registry under Wine, the file-backed stand-in on Linux (in the
// fixture's own folder, with an empty phone book). The values found at the start are put back
// at the end.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "ombrel/platform/registry.h"
#include "support/sandbox.h"

namespace ombrel::test {

// The four Internet Settings values the system proxy is made of; none: missing.
using ProxyValues = std::map<std::string, std::optional<platform::RegValue>>;

// The values as they are now (the key is made when it is missing).
ProxyValues proxy_values_now();
// Sets the values given, and deletes those given as none.
void put_proxy_values(const ProxyValues& values);

class ProxyRegistryTest : public ::testing::Test {
  protected:
    using Values = ProxyValues;

    ProxyRegistryTest();
    ~ProxyRegistryTest() override;

    // The Internet Settings key, open for writing.
    static platform::RegKey key();
    static std::optional<platform::RegValue> raw(const char* name);
    // Sets the values given, and deletes those given as none.
    static void put(const Values& values);
    // The four values as they are now.
    static Values now();
    // ProxyEnable and ProxyServer, the rest deleted.
    static void put_proxy(std::uint32_t enable, const std::string& server);

    Sandbox box;

  private:
    ScopedEnv dir_{"OMBREL_REGISTRY_DIR", box.path().string()};
    ScopedEnv phone_book_{"OMBREL_PHONEBOOK", std::nullopt};
    Values saved_;
};

}  // namespace ombrel::test
