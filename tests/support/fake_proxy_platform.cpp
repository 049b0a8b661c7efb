#include "support/fake_proxy_platform.h"

#include "ombrel/common/state_lock.h"

namespace ombrel::test {
namespace {

class FakeKey final : public net::ProxyPlatform::Key {
  public:
    FakeKey(FakeProxyPlatform& owner, bool writable) : owner_(owner), writable_(writable) {}

    Result<std::optional<platform::RegValue>> get(std::string_view name) override {
        if (owner_.step("get " + std::string(name))) return make_error("denied");
        auto it = owner_.values.find(std::string(name));
        if (it == owner_.values.end()) return std::optional<platform::RegValue>();
        return std::optional(it->second);
    }
    Result<void> set(std::string_view name, const platform::RegValue& value) override {
        if (owner_.step("set " + std::string(name)) || !writable_) return make_error("denied");
        owner_.journal.push_back("set " + std::string(name) + " " +
                                 FakeProxyPlatform::describe(value));
        owner_.values[std::string(name)] = value;
        return {};
    }
    Result<void> remove(std::string_view name) override {
        if (owner_.step("remove " + std::string(name)) || !writable_) return make_error("denied");
        if (!owner_.values.erase(std::string(name))) return make_error("not found");
        owner_.journal.push_back("remove " + std::string(name));
        return {};
    }

  private:
    FakeProxyPlatform& owner_;
    bool writable_;
};

}  // namespace

std::string FakeProxyPlatform::describe(const platform::RegValue& value) {
    if (auto n =
            value.type == platform::RegType::Dword ? platform::reg_number32(value) : std::nullopt)
        return "dword " + std::to_string(*n);
    if (value.type == platform::RegType::String) return "sz " + platform::reg_text(value).value();
    return "type " + std::to_string(static_cast<std::uint32_t>(value.type));
}

std::vector<std::string> FakeProxyPlatform::take_journal() {
    return std::exchange(journal, {});
}

bool FakeProxyPlatform::step(const std::string& name) {
    if (state_lock_held_here()) touched_under_state_lock = true;
    if (on_step) on_step(name);
    return failing.count(name) != 0;
}

Result<std::unique_ptr<net::ProxyPlatform::Key>> FakeProxyPlatform::open_settings(bool writable) {
    if (step(writable ? "open rw" : "open")) return make_error("denied");
    if (writable) journal.push_back("open rw");
    return std::unique_ptr<Key>(new FakeKey(*this, writable));
}

std::vector<std::string> FakeProxyPlatform::ras_connection_names() {
    step("ras");
    return phone_book;
}

std::optional<store::ConnProxy> FakeProxyPlatform::query_connection_proxy(const std::string& name) {
    step("query " + name);
    auto it = conn_options.find(name);
    if (it == conn_options.end()) return std::nullopt;
    return it->second;
}

void FakeProxyPlatform::set_connection_proxy(const store::ConnProxy& options) {
    step("conn " + options.name);
    auto text = [](const std::optional<std::string>& t) { return t ? *t : std::string("-"); };
    journal.push_back("conn " + options.name + " " + std::to_string(options.flags) + " " +
                      text(options.server) + "|" + text(options.bypass) + "|" +
                      text(options.auto_config_url));
    conn_options[options.name] = options;
}

void FakeProxyPlatform::notify_settings_changed() {
    step("notify");
    journal.push_back("notify");
}

bool FakeProxyPlatform::local_proxy_alive(const net::LocalProxy& proxy) {
    step("probe");
    return alive_ports.count(proxy.port) != 0;
}

}  // namespace ombrel::test
