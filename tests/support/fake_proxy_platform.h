#pragma once
// A recording ProxyPlatform: the Internet Settings values in memory, a phone book, live
// local ports, and a journal of every change in the order it was made.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "net/system_proxy.h"

namespace ombrel::test {

class FakeProxyPlatform : public ProxyPlatform {
  public:
    std::map<std::string, platform::RegValue> values;
    // Steps that fail with "denied": "open", "open rw", "get NAME", "set NAME", "remove NAME".
    std::set<std::string> failing;
    std::vector<std::string> phone_book;
    std::map<std::string, ConnProxy> conn_options;  // an entry without options fails its query
    std::set<std::uint16_t> alive_ports;
    // "open rw", "set NAME sz TEXT" / "set NAME dword N", "remove NAME", "conn NAME FLAGS
    // SERVER|BYPASS|URL" (absent texts as "-"), "notify".
    std::vector<std::string> journal;

    // The text of a value as the journal writes it.
    static std::string describe(const platform::RegValue& value);
    // The journal's lines since the last call.
    std::vector<std::string> take_journal();

    Result<std::unique_ptr<Key>> open_settings(bool writable) override;
    std::vector<std::string> ras_connection_names() override { return phone_book; }
    std::optional<ConnProxy> query_connection_proxy(const std::string& name) override;
    void set_connection_proxy(const ConnProxy& options) override;
    void notify_settings_changed() override { journal.push_back("notify"); }
    bool local_proxy_alive(const LocalProxy& proxy) override {
        return alive_ports.count(proxy.port) != 0;
    }
};

}  // namespace ombrel::test
