#pragma once
// A recording ProxyPlatform: the Internet Settings values in memory, a phone book, live
// local ports, and a journal of every change in the order it was made.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "net/system_proxy.h"

namespace ombrel::test {

class FakeProxyPlatform : public net::ProxyPlatform {
  public:
    std::map<std::string, platform::RegValue> values;
    // Steps that fail with "denied": "open", "open rw", "get NAME", "set NAME", "remove NAME".
    std::set<std::string> failing;
    std::vector<std::string> phone_book;
    std::map<std::string, store::ConnProxy>
        conn_options;  // an entry without options fails its query
    std::set<std::uint16_t> alive_ports;
    // "open rw", "set NAME sz TEXT" / "set NAME dword N", "remove NAME", "conn NAME FLAGS
    // SERVER|BYPASS|URL" (absent texts as "-"), "notify".
    std::vector<std::string> journal;
    // Called as each step begins, with the names of `failing` and "ras", "query NAME",
    // "conn NAME", "notify", "probe"; a test may hold a step here.
    std::function<void(const std::string& step)> on_step;
    // Set when any step ran with the application state's lock held by its thread.
    bool touched_under_state_lock = false;

    // The text of a value as the journal writes it.
    static std::string describe(const platform::RegValue& value);
    // The journal's lines since the last call.
    std::vector<std::string> take_journal();
    // Begins a step; true when the step is to fail.
    bool step(const std::string& name);

    Result<std::unique_ptr<Key>> open_settings(bool writable) override;
    std::vector<std::string> ras_connection_names() override;
    std::optional<store::ConnProxy> query_connection_proxy(const std::string& name) override;
    void set_connection_proxy(const store::ConnProxy& options) override;
    void notify_settings_changed() override;
    bool local_proxy_alive(const net::LocalProxy& proxy) override;
};

}  // namespace ombrel::test
