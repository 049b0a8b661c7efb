/*
 * Reads and writes the four proxy values in the current user's Internet Settings key. The fixture
 * snapshots them when built and writes the snapshot back when destroyed.
 */
#include "support/proxy_registry.h"

#include "net/system_proxy.h"

namespace ombrel::test {
namespace {

constexpr const char* kNames[] = {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"};

}  // namespace

ProxyValues proxy_values_now() {
    ProxyValues out;
    auto key = platform::RegKey::create(platform::RegRoot::CurrentUser, net::kInternetSettingsKey);
    EXPECT_TRUE(key.ok());
    for (const char* name : kNames) {
        out[name] = std::nullopt;
        // EXPECT_TRUE does not stop the test, so a key that could not be made yields all four
        // names as none.
        if (!key) continue;
        // Only a read that succeeded and found the value counts; a failed read is reported as
        // missing.
        if (auto value = key->get(name); value && *value) out[name] = **value;
    }
    return out;
}

void put_proxy_values(const ProxyValues& values) {
    auto key = platform::RegKey::create(platform::RegRoot::CurrentUser, net::kInternetSettingsKey);
    ASSERT_TRUE(key.ok());
    for (const auto& [name, value] : values) {
        // ASSERT_TRUE returns from this function on the first failed set, leaving later values
        // unwritten. A failed removal, as of a value already missing, is ignored.
        if (value)
            ASSERT_TRUE(key->set(name, *value).ok());
        else
            (void)key->remove(name);
    }
}

ProxyRegistryTest::ProxyRegistryTest() {
    auto created =
        platform::RegKey::create(platform::RegRoot::CurrentUser, net::kInternetSettingsKey);
    EXPECT_TRUE(created.ok());
    // dir_ and phone_book_ are already set here, since members are built before the body runs.
    // Without a key saved_ stays empty, and the destructor then writes nothing.
    if (created) saved_ = now();
}

ProxyRegistryTest::~ProxyRegistryTest() {
    put(saved_);
}

platform::RegKey ProxyRegistryTest::key() {
    return std::move(
        platform::RegKey::open(platform::RegRoot::CurrentUser, net::kInternetSettingsKey, true)
            .value());
}

std::optional<platform::RegValue> ProxyRegistryTest::raw(const char* name) {
    auto v = key().get(name);
    return v ? *v : std::nullopt;
}

void ProxyRegistryTest::put(const Values& values) {
    put_proxy_values(values);
}

ProxyRegistryTest::Values ProxyRegistryTest::now() {
    return proxy_values_now();
}

void ProxyRegistryTest::put_proxy(std::uint32_t enable, const std::string& server) {
    put({{"ProxyEnable", platform::reg_dword(enable)},
         {"ProxyServer", platform::reg_string(server)},
         {"ProxyOverride", std::nullopt},
         {"AutoConfigURL", std::nullopt}});
}

}  // namespace ombrel::test
