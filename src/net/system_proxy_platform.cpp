// The real ProxyPlatform: the per-user registry, the phone book and WinINet through the
// platform layer, and TCP on the loopback addresses.

#include "net/system_proxy.h"
#include "ombrel/platform/inet_proxy.h"
#include "ombrel/platform/tcp.h"

namespace ombrel::net {
namespace {

class RegistryKey final : public ProxyPlatform::Key {
  public:
    explicit RegistryKey(platform::RegKey key) : key_(std::move(key)) {}
    Result<std::optional<platform::RegValue>> get(std::string_view name) override {
        return key_.get(name);
    }
    Result<void> set(std::string_view name, const platform::RegValue& value) override {
        return key_.set(name, value);
    }
    Result<void> remove(std::string_view name) override { return key_.remove(name); }

  private:
    platform::RegKey key_;
};

class SystemProxyPlatform final : public ProxyPlatform {
  public:
    Result<std::unique_ptr<Key>> open_settings(bool writable) override {
        auto key =
            platform::RegKey::open(platform::RegRoot::CurrentUser, kInternetSettingsKey, writable);
        if (!key) return std::move(key).take_error();
        return std::unique_ptr<Key>(new RegistryKey(std::move(*key)));
    }
    std::vector<std::string> ras_connection_names() override {
        return platform::ras_connection_names();
    }
    std::optional<store::ConnProxy> query_connection_proxy(const std::string& name) override {
        auto o = platform::query_connection_proxy(name);
        if (!o) return std::nullopt;
        return store::ConnProxy{o->name, o->flags, o->server, o->bypass, o->auto_config_url};
    }
    void set_connection_proxy(const store::ConnProxy& c) override {
        platform::set_connection_proxy({c.name, c.flags, c.server, c.bypass, c.auto_config_url});
    }
    void notify_settings_changed() override { platform::notify_proxy_settings_changed(); }
    bool local_proxy_alive(const LocalProxy& proxy) override {
        return net::local_proxy_alive(proxy);
    }
};

}  // namespace

ProxyPlatform& system_proxy_platform() {
    static auto* platform = new SystemProxyPlatform;  // never destroyed: used until exit
    return *platform;
}

bool local_port_alive(std::uint16_t port) {
    return platform::loopback_connects(port, kLocalPortProbeLimit);
}

bool local_proxy_alive(const LocalProxy& proxy) {
    using platform::Loopback;
    switch (proxy.host) {
        case LocalProxy::Host::Ipv4Loopback:
            return local_port_alive(proxy.port);
        case LocalProxy::Host::Ipv6Loopback:
            return platform::loopback_connects(proxy.port, kLocalPortProbeLimit, Loopback::ipv6);
        case LocalProxy::Host::Localhost:
            break;
    }
    return local_port_alive(proxy.port) ||
           platform::loopback_connects(proxy.port, kLocalPortProbeLimit, Loopback::ipv6);
}

}  // namespace ombrel::net
