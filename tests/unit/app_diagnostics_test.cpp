// The diagnostics of get_logs: the log's tail from the file or the ring, the summary lines,
// and the service log without its terminal escapes.
#include <gtest/gtest.h>

#include "app/diagnostics.h"
#include "ombrel/platform/registry.h"
#include "store/log.h"
#include "support/app_state.h"
#include "support/fake_proxy_platform.h"
#include "support/sandbox.h"

namespace ombrel::app {
namespace {

std::string numbered(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

class Diagnostics : public ::testing::Test {
  protected:
    test::Sandbox sandbox;
    test::TestApp app = test::make_test_app(sandbox.path());
    test::FakeProxyPlatform proxy;
    store::LogFile log_file;

    std::vector<std::string> logs(bool with_file = true) {
        if (with_file) log_file.set(sandbox / "ombrel.log");
        return get_logs(app.state(), LogSources{&log_file, sandbox / "svc" / "service.log", &proxy});
    }
    // The lines after the log's own: from the empty line on.
    static std::vector<std::string> tail(const std::vector<std::string>& lines) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == "--- diagnostics ---") return {lines.begin() + static_cast<std::ptrdiff_t>(i) - 1, lines.end()};
        return {};
    }
};

TEST_F(Diagnostics, TheLogTailComesFromTheFileElseTheRing) {
    store::log_app_str(app.state().log_ring, "from the ring");
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool set;
        std::vector<std::string> first, last;
        std::size_t count;
    } cases[] = {
        {"fewer than 400", numbered(1, 3), true, {"line 1"}, {"line 3"}, 3},
        {"1000 lines", numbered(1, 1000), true, {"line 601"}, {"line 1000"}, 400},
        {"crlf and no final line feed", std::string("a\r\nb"), true, {"a"}, {"b"}, 2},
        {"an empty file", std::string(), true, {}, {}, 0},
        {"not UTF-8", std::string("bad \xff\n"), true, {}, {}, 1},
        {"no file", std::nullopt, true, {}, {}, 1},
        {"the path not set", numbered(1, 3), false, {}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(sandbox / "ombrel.log");
        if (c.file) sandbox.write("ombrel.log", *c.file);
        store::LogFile fresh;
        if (c.set) fresh.set(sandbox / "ombrel.log");
        auto lines = get_logs(app.state(), LogSources{&fresh, sandbox / "none.log", &proxy});
        auto own = std::vector<std::string>(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(tail(lines).size()));
        ASSERT_EQ(own.size(), c.count);
        if (!c.first.empty()) {
            EXPECT_EQ(own.front(), c.first[0]);
            EXPECT_EQ(own.back(), c.last[0]);
        } else if (c.count == 1) {
            EXPECT_TRUE(own[0].ends_with("[app] from the ring"));
        }
    }
}

TEST_F(Diagnostics, SummaryAfterAStartWithoutAConnection) {
    proxy.phone_book = {"VPN one", "Dial two", "Broken"};
    proxy.conn_options["VPN one"] = store::ConnProxy{"VPN one", 3, "10.0.0.1:80", std::nullopt, std::nullopt};
    proxy.conn_options["Dial two"] = store::ConnProxy{"Dial two", 1, std::nullopt, std::nullopt, std::nullopt};
    auto lines = tail(logs());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "",
                         "--- diagnostics ---",
                         "Ombrel 0.2.11 | mode proxy | kill switch false | auto failover true",
                         "connection: {\"status\":\"off\",\"server_id\":null,\"since\":null,\"exit\":null,"
                         "\"error\":null,\"proxy_taken\":null,\"blocked\":false}",
                         "service: {\"installed\":false}",
                         "system proxy: off",
                         "connection \"VPN one\": proxy 10.0.0.1:80",
                         "connection \"Dial two\": no proxy",
                         "connection \"Broken\": unreadable",
                         "service log: none",
                     }));
}

TEST_F(Diagnostics, TheConnectionLineKeepsTheRecordsOrder) {
    proxy.values["ProxyEnable"] = platform::reg_dword(1);
    proxy.values["ProxyServer"] = platform::reg_string("127.0.0.1:17809");
    app.state().with_lock([](state::StateInner& s) {
        s.status = state::Status::On;
        s.server_id = "0123456789ab";
        s.since = 1700000000000;
        s.exit = store::ExitInfo{"203.0.113.7", "DE", "Berlin", 52.5, 13.25};
        s.settings.mode = "tun";
        s.settings.kill_switch = true;
        s.service = {{"installed", true}, {"outdated", false}, {"version", "0.1.2"}};
    });
    auto lines = tail(logs());
    EXPECT_EQ(lines[2], "Ombrel 0.2.11 | mode tun | kill switch true | auto failover true");
    EXPECT_EQ(lines[3], "connection: {\"status\":\"on\",\"server_id\":\"0123456789ab\",\"since\":1700000000000,"
                        "\"exit\":{\"ip\":\"203.0.113.7\",\"country_code\":\"DE\",\"city\":\"Berlin\",\"lat\":52.5,"
                        "\"lon\":13.25},\"error\":null,\"proxy_taken\":null,\"blocked\":false}");
    EXPECT_EQ(lines[4], "service: {\"installed\":true,\"outdated\":false,\"version\":\"0.1.2\"}");
    EXPECT_EQ(lines[5], "system proxy: 127.0.0.1:17809");
}

TEST_F(Diagnostics, TheServiceLogTailLosesItsTerminalEscapes) {
    std::string text = numbered(1, 100);
    text += "1700000000 \x1b[32mINFO\x1b[0m started\n";
    text += "\x1b[0m\n";
    text += "cut \x1b[12\n";
    sandbox.write("svc/service.log", text);
    auto lines = tail(logs());
    auto from = std::find(lines.begin(), lines.end(), "--- service log ---");
    ASSERT_NE(from, lines.end());
    std::vector<std::string> service(from + 1, lines.end());
    ASSERT_EQ(service.size(), 80u);
    EXPECT_EQ(service.front(), "line 24");
    EXPECT_EQ(service[77], "1700000000 INFO started");
    EXPECT_EQ(service[78], "");
    EXPECT_EQ(service[79], "cut ");
}

}  // namespace
}  // namespace ombrel::app
