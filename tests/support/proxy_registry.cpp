#include "support/proxy_registry.h"

#include "net/system_proxy.h"

namespace ombrel::test {

ProxyRegistryTest::ProxyRegistryTest() {
    auto created = platform::RegKey::create(platform::RegRoot::CurrentUser, net::kInternetSettingsKey);
    EXPECT_TRUE(created.ok());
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
    auto k = key();
    for (const auto& [name, value] : values) {
        if (value)
            ASSERT_TRUE(k.set(name, *value).ok());
        else
            (void)k.remove(name);
    }
}

ProxyRegistryTest::Values ProxyRegistryTest::now() {
    Values out;
    for (const char* name : kNames) out[name] = raw(name);
    return out;
}

void ProxyRegistryTest::put_proxy(std::uint32_t enable, const std::string& server) {
    put({{"ProxyEnable", platform::reg_dword(enable)},
         {"ProxyServer", platform::reg_string(server)},
         {"ProxyOverride", std::nullopt},
         {"AutoConfigURL", std::nullopt}});
}

}  // namespace ombrel::test
