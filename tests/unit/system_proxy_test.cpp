#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/system_proxy_state.h"
#include "net/system_proxy.h"
#include "ombrel/common/state_lock.h"
#include "ombrel/platform/registry.h"
#include "state/state.h"
#include "store/log.h"
#include "store/records.h"
#include "support/app_state.h"
#include "support/fake_proxy_platform.h"
#include "support/proxy_registry.h"
#include "support/sandbox.h"

namespace ombrel::net {
namespace {

using namespace state;
using namespace store;

using engine::restore_proxy_and_log;
using engine::switch_off_system_proxy;

using namespace std::string_literals;
using platform::reg_dword;
using platform::reg_string;
using platform::RegType;
using platform::RegValue;
using Kind = ProxyRestoreOutcome::Kind;
using Lines = std::vector<std::string>;

const std::string kBypass(kProxyBypassList);

TEST(SystemProxy, FindsTheFirstLocalProxyOfAServerText) {
    using Host = LocalProxy::Host;
    struct Case {
        std::string text;
        std::optional<LocalProxy> found;
    } cases[] = {
        {"127.0.0.1:8080", LocalProxy{Host::Ipv4Loopback, 8080}},
        {" \t127.0.0.1:8080\u3000 ", LocalProxy{Host::Ipv4Loopback, 8080}},
        {"ftp=proxy.corp:21;socks=localhost:1080", LocalProxy{Host::Localhost, 1080}},
        {"LocalHost:3128", LocalProxy{Host::Localhost, 3128}},
        {"[::1]:1080", LocalProxy{Host::Ipv6Loopback, 1080}},
        {"http=[[::1]]:1080", LocalProxy{Host::Ipv6Loopback, 1080}},
        {"socks://127.0.0.1:8888/", LocalProxy{Host::Ipv4Loopback, 8888}},
        {"http=http://localhost:81//", LocalProxy{Host::Localhost, 81}},
        {"127.0.0.1:+80", LocalProxy{Host::Ipv4Loopback, 80}},
        {"127.0.0.1:0", LocalProxy{Host::Ipv4Loopback, 0}},
        {"127.0.0.1:65535", LocalProxy{Host::Ipv4Loopback, 65535}},
        {"a=b=127.0.0.1:7", LocalProxy{Host::Ipv4Loopback, 7}},        // after the last "="
        {"127.0.0.1:x;;localhost:9", LocalProxy{Host::Localhost, 9}},  // bad pieces skipped
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:/", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:+", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.0.0.1:++1", std::nullopt},
        {"127.0.0.1:8 0", std::nullopt},
        {"127.0.0.1:99999999999999999999", std::nullopt},
        {"10.0.0.1:8080", std::nullopt},
        {"127.0.0.2:8080", std::nullopt},
        {"localhost.corp:8080", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_local_proxy(c.text), c.found) << c.text;
        EXPECT_EQ(parse_proxy_port(c.text),
                  c.found ? std::optional<std::uint16_t>(c.found->port) : std::nullopt)
            << c.text;
    }
}

// A port with a listener on the address, and one where nothing listens.
struct Listener {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{io};
    bool open(const char* address) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address(address), 0);
        acceptor.open(at.protocol(), ec);
        if (!ec) acceptor.bind(at, ec);
        if (!ec) acceptor.listen(8, ec);
        return !ec;
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

std::uint16_t closed_port() {
    Listener l;
    EXPECT_TRUE(l.open("127.0.0.1"));
    return l.port();  // closed when l goes
}

TEST(SystemProxy, ProbesALocalProxyOnTheAddressItNames) {
    using Host = LocalProxy::Host;
    Listener v4;
    ASSERT_TRUE(v4.open("127.0.0.1"));
    EXPECT_TRUE(local_port_alive(v4.port()));
    EXPECT_TRUE(local_proxy_alive({Host::Ipv4Loopback, v4.port()}));
    EXPECT_TRUE(local_proxy_alive({Host::Localhost, v4.port()}));
    const auto dead = closed_port();
    EXPECT_FALSE(local_port_alive(dead));
    for (auto host : {Host::Ipv4Loopback, Host::Ipv6Loopback, Host::Localhost})
        EXPECT_FALSE(local_proxy_alive({host, dead}));

    Listener v6;
    if (!v6.open("::1")) GTEST_SKIP() << "no IPv6 loopback here";
    // A proxy that listens on ::1 only is alive when named as ::1 or localhost.
    EXPECT_TRUE(local_proxy_alive({Host::Ipv6Loopback, v6.port()}));
    EXPECT_TRUE(local_proxy_alive({Host::Localhost, v6.port()}));
}

class SystemProxyFake : public ::testing::Test {
  protected:
    test::FakeProxyPlatform fake;

    void set_user_proxy(std::uint32_t enable, std::optional<std::string> server,
                        std::optional<std::string> bypass = {},
                        std::optional<std::string> script = {}) {
        fake.values.clear();
        fake.values["ProxyEnable"] = reg_dword(enable);
        if (server) fake.values["ProxyServer"] = reg_string(*server);
        if (bypass) fake.values["ProxyOverride"] = reg_string(*bypass);
        if (script) fake.values["AutoConfigURL"] = reg_string(*script);
    }
};

TEST_F(SystemProxyFake, ReadsTextsAndTheEnableValueByTheirTypes) {
    struct Case {
        std::string name;
        std::map<std::string, RegValue> values;
        std::uint32_t enable;
        std::optional<std::string> server;
    } cases[] = {
        {"plain", {{"ProxyEnable", reg_dword(1)}, {"ProxyServer", reg_string("p:1")}}, 1, "p:1"},
        {"expand string", {{"ProxyServer", platform::reg_expand_string("%X%:1")}}, 0, "%X%:1"},
        {"multi string", {{"ProxyServer", {RegType::MultiString, "p\0\0\0\0\0"s}}}, 0, "p"},
        {"big-endian enable", {{"ProxyEnable", {RegType::DwordBigEndian, "\0\0\0\1"s}}}, 1, {}},
        {"enable of 2 is kept as read", {{"ProxyEnable", reg_dword(2)}}, 2, {}},
        {"enable of 5 bytes", {{"ProxyEnable", {RegType::Dword, "\1\0\0\0\0"s}}}, 0, {}},
        {"enable as a text", {{"ProxyEnable", reg_string("1")}}, 0, {}},
        {"server as a number", {{"ProxyServer", reg_dword(1)}}, 0, {}},
        {"server as bytes", {{"ProxyServer", platform::reg_binary("p:1")}}, 0, {}},
        {"unpaired surrogate",
         {{"ProxyServer", {RegType::String, "\0\xD8p\0\0\0"s}}},
         0,
         "\xEF\xBF\xBDp"},
        {"nothing", {}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.values = c.values;
        auto backup = read_system_proxy(fake);
        ASSERT_TRUE(backup.ok()) << backup.error();
        EXPECT_EQ(backup->enable, c.enable);
        EXPECT_EQ(backup->server, c.server);
        EXPECT_EQ(backup->bypass, std::nullopt);
        EXPECT_EQ(system_proxy_text(fake), c.enable == 1 ? c.server.value_or("") : "off");
    }
    EXPECT_TRUE(fake.journal.empty());  // reading writes nothing
}

TEST_F(SystemProxyFake, ReadKeepsThePhoneBookOrderAndAFailedReadIsNoBackup) {
    set_user_proxy(1, "corp:3128", "*.corp", "http://corp/wpad.dat");
    fake.phone_book = {"VPN b", "unreadable", "VPN a"};
    fake.conn_options["VPN a"] = {"VPN a", 1, {}, {}, {}};
    fake.conn_options["VPN b"] = {"VPN b", 3, "corp:80", "<local>", {}};
    auto backup = read_system_proxy(fake);
    ASSERT_TRUE(backup.ok());
    EXPECT_EQ(*backup, (ProxyBackup{1,
                                    "corp:3128",
                                    "*.corp",
                                    "http://corp/wpad.dat",
                                    {fake.conn_options["VPN b"], fake.conn_options["VPN a"]}}));

    // A backup of values that could not be read would delete them on restore.
    struct Case {
        std::string failing;
        std::string text_now;  // what the checks of the moment see: the unreadable is absent
    } cases[] = {
        {"open", "off"},
        {"get ProxyEnable", "off"},
        {"get ProxyServer", ""},
        {"get ProxyOverride", "corp:3128"},
        {"get AutoConfigURL", "corp:3128"},
    };
    for (const auto& c : cases) {
        fake.failing = {c.failing};
        EXPECT_EQ(read_system_proxy(fake).ok(), false) << c.failing;
        EXPECT_EQ(system_proxy_text(fake), c.text_now) << c.failing;
    }
}

TEST_F(SystemProxyFake, TakeOverWritesInOrderAndStopsAtTheFirstFailure) {
    set_user_proxy(0, "corp:3128", {}, "http://corp/wpad.dat");
    fake.phone_book = {"VPN 1", "VPN 2"};
    ASSERT_TRUE(enable_system_proxy(17809, fake).ok());
    const std::string ras = " 3 127.0.0.1:17809|" + kBypass + "|";
    EXPECT_EQ(fake.take_journal(),
              (Lines{"open rw", "set ProxyServer sz 127.0.0.1:17809",
                     "set ProxyOverride sz " + kBypass, "set ProxyEnable dword 1",
                     "remove AutoConfigURL", "conn VPN 1" + ras, "conn VPN 2" + ras, "notify"}));
    EXPECT_EQ(fake.values["ProxyServer"].data, reg_string("127.0.0.1:17809").data);
    EXPECT_EQ(kBypass.size(), 182u);

    // Again, with AutoConfigURL already gone: its deletion fails and is ignored.
    ASSERT_TRUE(enable_system_proxy(1, fake).ok());
    EXPECT_EQ(fake.take_journal().back(), "notify");

    struct Case {
        std::string failing;
        Lines journal;
    } cases[] = {
        {"open rw", {}},
        {"set ProxyServer", {"open rw"}},
        {"set ProxyOverride", {"open rw", "set ProxyServer sz 127.0.0.1:2"}},
        {"set ProxyEnable",
         {"open rw", "set ProxyServer sz 127.0.0.1:2", "set ProxyOverride sz " + kBypass}},
    };
    for (const auto& c : cases) {
        fake.failing = {c.failing};
        auto r = enable_system_proxy(2, fake);
        ASSERT_FALSE(r.ok()) << c.failing;
        EXPECT_EQ(r.error(), "denied");
        EXPECT_EQ(fake.take_journal(), c.journal) << c.failing;  // no phone book, no notice
    }
}

TEST_F(SystemProxyFake, RestoreGivesTheBackupBackWhenTheProxyIsStillOurs) {
    fake.alive_ports = {3128};
    struct Case {
        std::string name;
        ProxyBackup backup;
        ProxyRestoreOutcome outcome;
        Lines journal;
    } cases[] = {
        {"a live local proxy",
         {1, "127.0.0.1:3128", "<local>", "http://wpad/", {}},
         {Kind::Restored, ""},
         {"open rw", "set ProxyEnable dword 1", "set ProxyServer sz 127.0.0.1:3128",
          "set ProxyOverride sz <local>", "set AutoConfigURL sz http://wpad/", "notify"}},
        {"a dead local proxy: written back switched off",
         {1, "http=localhost:9;https=corp:1", {}, {}, {}},
         {Kind::SavedProxyDead, "http=localhost:9;https=corp:1"},
         {"open rw", "set ProxyEnable dword 0", "set ProxyServer sz http=localhost:9;https=corp:1",
          "remove ProxyOverride", "notify"}},
        {"a dead local proxy that was off anyway",
         {0, "127.0.0.1:9", {}, {}, {}},
         {Kind::Restored, ""},
         {"open rw", "set ProxyEnable dword 0", "set ProxyServer sz 127.0.0.1:9",
          "remove ProxyOverride", "notify"}},
        {"a remote proxy is never probed",
         {1, "10.0.0.1:9", {}, {}, {}},
         {Kind::Restored, ""},
         {"open rw", "set ProxyEnable dword 1", "set ProxyServer sz 10.0.0.1:9",
          "remove ProxyOverride", "notify"}},
        {"no proxy: the values are deleted, AutoConfigURL is left",
         {0, {}, {}, {}, {}},
         {Kind::Restored, ""},
         {"open rw", "set ProxyEnable dword 0", "remove ProxyServer", "remove ProxyOverride",
          "notify"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::optional<std::uint16_t> port :
             {std::optional<std::uint16_t>(17809), std::optional<std::uint16_t>()}) {
            set_user_proxy(1, "127.0.0.1:17809", kBypass, "http://left/");
            auto outcome = restore_system_proxy(c.backup, port, fake);
            EXPECT_EQ(outcome, c.outcome);
            EXPECT_EQ(fake.take_journal(), c.journal);
        }
        if (!c.backup.auto_config_url) {
            EXPECT_EQ(platform::reg_text(fake.values["AutoConfigURL"]), "http://left/");
        }
    }
    EXPECT_EQ((ProxyRestoreOutcome{Kind::Restored, ""}).text(), "previous proxy restored");
    EXPECT_EQ((ProxyRestoreOutcome{Kind::SavedProxyDead, "127.0.0.1:9"}).text(),
              "saved proxy 127.0.0.1:9 is not running, system proxy switched off");
    EXPECT_EQ((ProxyRestoreOutcome{Kind::ChangedByOther, "off"}).text(),
              "system proxy was changed to off by another program, left as is");
}

TEST_F(SystemProxyFake, RestoreLeavesAProxyThatIsNoLongerOursAloneButPutsBackOurEntries) {
    const ProxyBackup backup{1, "corp:3128", {}, {}, {{"VPN", 1, {}, {}, {}}}};
    struct Case {
        std::uint32_t enable;
        std::optional<std::string> server;
        std::string current;
    } cases[] = {
        {1, "corp:8080", "corp:8080"},
        {0, "127.0.0.1:17809", "off"},
        {2, "127.0.0.1:17809", "off"},
        {1, {}, ""},
        {1, "127.0.0.1:17810", "127.0.0.1:17810"},
        {1, "127.0.0.1:17809 ", "127.0.0.1:17809 "},  // compared byte for byte
        {1, "localhost:17809", "localhost:17809"},
    };
    for (const auto& c : cases) {
        set_user_proxy(c.enable, c.server);
        EXPECT_EQ(restore_system_proxy(backup, 17809, fake),
                  (ProxyRestoreOutcome{Kind::ChangedByOther, c.current}));
        EXPECT_TRUE(fake.take_journal().empty()) << c.current;  // not even the phone book
    }
    set_user_proxy(1, "127.0.0.1:17809");
    fake.failing = {"open"};
    EXPECT_EQ(restore_system_proxy(backup, 17809, fake).proxy, "off");
    EXPECT_TRUE(fake.take_journal().empty());
    fake.failing.clear();

    // Phone-book entries that still carry our proxy would point at a port that closes with
    // the core: they are put back all the same, and only they.
    set_user_proxy(1, "corp:8080");
    fake.alive_ports = {3128};
    const ProxyBackup with_entries{1,
                                   "corp:3128",
                                   {},
                                   {},
                                   {{"saved", 2 | 8, "127.0.0.1:3128", "<local>", {}},
                                    {"saved, dead", 2, "127.0.0.1:9", {}, {}},
                                    {"saved, taken", 1, {}, {}, {}}}};
    fake.phone_book = {"saved", "other", "saved, dead", "saved, taken", "unsaved"};
    for (const char* name : {"saved", "saved, dead", "unsaved"})
        fake.conn_options[name] = {name, 3 | 8, "127.0.0.1:17809", kBypass, {}};
    fake.conn_options["saved, taken"] = {"saved, taken", 3, "127.0.0.1:17809", "<local>", {}};
    fake.conn_options["other"] = {"other", 3, "127.0.0.1:17810", kBypass, {}};
    EXPECT_EQ(restore_system_proxy(with_entries, 17809, fake),
              (ProxyRestoreOutcome{Kind::ChangedByOther, "corp:8080"}));
    EXPECT_EQ(fake.take_journal(),
              (Lines{"conn saved 10 127.0.0.1:3128|<local>|-", "conn saved, dead 1 127.0.0.1:9|-|-",
                     "conn unsaved 9 -|-|-", "notify"}));
}

TEST_F(SystemProxyFake, RestorePutsBackEveryPhoneBookEntryTheTakeOverChanged) {
    set_user_proxy(1, "127.0.0.1:17809", kBypass);
    fake.alive_ports = {3128};
    const std::string url = "http://wpad/";
    ProxyBackup backup{0, {}, {}, {}, {}};
    backup.connections = {
        {"dead", 2 | 1 | 8, "127.0.0.1:9", "<local>", url},  // direct instead, bit 8 kept
        {"live", 2, "localhost:3128", {}, {}},
        {"remote", 2, "corp:9", {}, {}},
        {"proxy flag off", 1 | 8, "127.0.0.1:9", {}, {}},
    };
    fake.phone_book = {"dead",
                       "live",
                       "remote",
                       "proxy flag off",
                       "unsaved",
                       "unsaved, other port",
                       "unsaved, own bypass",
                       "unreadable"};
    for (const auto& c : backup.connections) fake.conn_options[c.name] = {c.name, 3, "x", "y", "z"};
    fake.conn_options["unsaved"] = {"unsaved", 3, "127.0.0.1:17809", kBypass, {}};
    fake.conn_options["unsaved, other port"] = {
        "unsaved, other port", 3, "127.0.0.1:1", kBypass, {}};
    fake.conn_options["unsaved, own bypass"] = {
        "unsaved, own bypass", 3, "127.0.0.1:17809", "a", {}};

    const Lines saved = {"conn dead 9 127.0.0.1:9|<local>|" + url, "conn live 2 localhost:3128|-|-",
                         "conn remote 2 corp:9|-|-", "conn proxy flag off 9 127.0.0.1:9|-|-"};
    EXPECT_EQ(restore_system_proxy(backup, 17809, fake).kind, Kind::Restored);
    Lines journal = fake.take_journal();
    Lines expected = saved;
    expected.push_back("conn unsaved 1 -|-|-");  // direct: what it was is not known
    expected.push_back("notify");
    EXPECT_EQ(Lines(journal.begin() + 4, journal.end()), expected);

    // Without our port (a repair after a crash) any port of ours counts.
    set_user_proxy(1, "127.0.0.1:17809", kBypass);
    fake.conn_options["unsaved"] = {"unsaved", 3, "127.0.0.1:17809", kBypass, {}};
    EXPECT_EQ(restore_system_proxy(backup, std::nullopt, fake).kind, Kind::Restored);
    journal = fake.take_journal();
    expected = saved;
    expected.push_back("conn unsaved 1 -|-|-");
    expected.push_back("conn unsaved, other port 1 -|-|-");
    expected.push_back("notify");
    EXPECT_EQ(Lines(journal.begin() + 4, journal.end()), expected);
}

TEST_F(SystemProxyFake, SwitchOffOnlyTurnsTheEnableValueOffAndKeepsABackup) {
    test::Sandbox box;
    auto app = test::make_test_app(box.path());
    auto held_backup = [&] {
        return app.state().with_lock([](StateInner& s) { return s.settings.proxy_backup; });
    };
    auto saved_backup = [&] {
        auto text = box.read("settings.json");
        return text ? settings_from_json(*text).value().proxy_backup : std::nullopt;
    };
    set_user_proxy(1, "127.0.0.1:9", "<local>");
    fake.phone_book = {"VPN"};
    fake.conn_options["VPN"] = {"VPN", 3, "127.0.0.1:9", {}, {}};
    const ProxyBackup current{1, "127.0.0.1:9", "<local>", {}, {fake.conn_options["VPN"]}};

    // A failed read is never kept as a backup; the switch-off happens all the same.
    fake.failing = {"get ProxyOverride"};
    switch_off_system_proxy(app.state(), fake);
    EXPECT_EQ(held_backup(), std::nullopt);
    EXPECT_EQ(fake.take_journal(), (Lines{"open rw", "set ProxyEnable dword 0", "notify"}));
    EXPECT_EQ(platform::reg_text(fake.values["ProxyServer"]), "127.0.0.1:9");

    fake.failing.clear();
    set_user_proxy(1, "127.0.0.1:9", "<local>");
    switch_off_system_proxy(app.state(), fake);
    EXPECT_EQ(held_backup(), current);
    EXPECT_EQ(saved_backup(), current);
    EXPECT_EQ(fake.take_journal(), (Lines{"open rw", "set ProxyEnable dword 0", "notify"}));

    // A backup already held is left alone.
    set_user_proxy(1, "127.0.0.1:10");
    switch_off_system_proxy(app.state(), fake);
    EXPECT_EQ(held_backup(), current);
    EXPECT_EQ(fake.take_journal(), (Lines{"open rw", "set ProxyEnable dword 0", "notify"}));

    fake.failing = {"open rw"};
    switch_off_system_proxy(app.state(), fake);
    EXPECT_TRUE(fake.take_journal().empty());  // nothing written, nothing notified
    EXPECT_EQ(saved_backup(), current);
    // The registry and the phone book are read with the state lock released.
    EXPECT_FALSE(fake.touched_under_state_lock);
}

// A switch-off for a connection that a disconnect ends while the current settings are read:
// the disconnect has given the backup back already, so none may be stored after it.
TEST_F(SystemProxyFake, ASwitchOffForAnEndedConnectionKeepsNoBackup) {
    test::Sandbox box;
    auto app = test::make_test_app(box.path());
    auto held_backup = [&] {
        return app.state().with_lock([](StateInner& s) { return s.settings.proxy_backup; });
    };
    set_user_proxy(1, "127.0.0.1:9");
    const auto generation = app.state().with_lock([](StateInner& s) { return ++s.generation; });
    fake.on_step = [&](const std::string& step) {
        if (step == "ras") app.state().with_lock([](StateInner& s) { ++s.generation; });
    };
    EXPECT_TRUE(switch_off_system_proxy(app.state(), fake, generation));
    EXPECT_EQ(held_backup(), std::nullopt);
    EXPECT_EQ(settings_from_json(box.read("settings.json").value()).value().proxy_backup,
              std::nullopt);

    // Found already ended: nothing is read, written or saved.
    std::vector<std::string> steps;
    fake.on_step = [&](const std::string& step) { steps.push_back(step); };
    fake.take_journal();
    std::filesystem::remove(box / "settings.json");
    EXPECT_FALSE(switch_off_system_proxy(app.state(), fake, generation));
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(fake.take_journal().empty());
    EXPECT_FALSE(box.read("settings.json"));

    // The connection's own generation: the switch-off as without one.
    set_user_proxy(1, "127.0.0.1:9");
    EXPECT_TRUE(switch_off_system_proxy(app.state(), fake, generation + 1));
    EXPECT_EQ(held_backup(), (ProxyBackup{1, "127.0.0.1:9", {}, {}, {}}));
    EXPECT_EQ(fake.take_journal(), (Lines{"open rw", "set ProxyEnable dword 0", "notify"}));
}

TEST_F(SystemProxyFake, StaleMeansOnAndPointingAtADeadLocalPort) {
    fake.alive_ports = {3128};
    struct Case {
        std::uint32_t enable;
        std::optional<std::string> server;
        bool stale;
    } cases[] = {
        {1, "127.0.0.1:9", true},  {1, "https=[::1]:9", true}, {1, "127.0.0.1:3128", false},
        {0, "127.0.0.1:9", false}, {1, "corp:9", false},       {1, {}, false},
        {1, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        set_user_proxy(c.enable, c.server);
        EXPECT_EQ(system_proxy_is_stale(fake), c.stale) << c.server.value_or("-");
    }
}

TEST_F(SystemProxyFake, RestoreAndLogWritesOneLineAndSwitchesOurProxyOffWithoutABackup) {
    struct Case {
        std::string name;
        std::optional<std::string> current;  // the proxy in force (on), or off
        std::optional<ProxyBackup> backup;
        std::optional<std::uint16_t> port;
        Lines journal;
        std::optional<std::string> line;  // after "[app] system proxy: "
    };
    const Case cases[] = {
        {"nothing to give back", "127.0.0.1:17809", std::nullopt, std::nullopt, {}, std::nullopt},
        {"backup, proxy taken by another", "corp:1", ProxyBackup{}, 17809, {},
         "system proxy was changed to corp:1 by another program, left as is"},
        {"no backup, proxy taken by another", "corp:1", std::nullopt, 17809, {},
         "system proxy was changed to corp:1 by another program, left as is"},
        // Our proxy with nothing saved would otherwise point at a port that closes with
        // the core.
        {"no backup, our proxy", "127.0.0.1:17809", std::nullopt, 17809,
         {"open rw", "set ProxyEnable dword 0", "remove ProxyServer", "remove ProxyOverride",
          "notify"},
         "nothing saved to restore, system proxy switched off"},
    };
    for (const auto& c : cases) {
        test::Sandbox box;
        auto app = test::make_test_app(box.path());
        set_user_proxy(1, c.current, kBypass);
        fake.take_journal();
        restore_proxy_and_log(app.state(), c.backup, c.port, fake);
        EXPECT_EQ(fake.take_journal(), c.journal) << c.name;
        auto lines = app.state().log_ring->lines();
        if (!c.line) {
            EXPECT_TRUE(lines.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_TRUE(lines[0].ends_with("Z [app] system proxy: " + *c.line)) << lines[0];
    }
}

// Taking the proxy lock under the state lock would invert the lock order of the switch-off.
TEST_F(SystemProxyFake, OperationsRefuseToRunUnderTheStateLock) {
    static std::vector<std::string> reported;
    reported.clear();
    auto previous =
        set_state_lock_violation_handler([](const char* helper) { reported.push_back(helper); });
    test::Sandbox box;
    auto app = test::make_test_app(box.path());
    app.state().with_lock([&](StateInner&) { (void)enable_system_proxy(1, fake); });
    set_state_lock_violation_handler(previous);
    EXPECT_EQ(reported, (std::vector<std::string>{"enable_system_proxy"}));
}

// A take-over held inside its first write: every other operation on the proxy waits for
// it to finish, so none sees or leaves half-written settings.
TEST_F(SystemProxyFake, OneOperationAtATime) {
    test::Sandbox box;
    auto app = test::make_test_app(box.path());
    set_user_proxy(0, {}, {}, "http://wpad/");
    std::atomic<bool> held{false}, released{false};
    fake.on_step = [&](const std::string& step) {
        if (step == "set ProxyServer" && !held.exchange(true))
            test::wait_for([&] { return released.load(); });
    };
    std::thread take_over([&] { EXPECT_TRUE(enable_system_proxy(17809, fake).ok()); });
    EXPECT_TRUE(test::wait_for([&] { return held.load(); }));

    std::atomic<int> finished{0};
    std::vector<std::thread> others;
    others.emplace_back([&] { (void)read_system_proxy(fake), ++finished; });
    others.emplace_back(
        [&] { (void)restore_system_proxy(ProxyBackup{}, 17809, fake), ++finished; });
    others.emplace_back([&] { switch_off_system_proxy(app.state(), fake), ++finished; });
    others.emplace_back([&] { (void)enable_system_proxy(17810, fake), ++finished; });
    EXPECT_FALSE(
        test::wait_for([&] { return finished.load() > 0; }, std::chrono::milliseconds(200)));
    released = true;
    take_over.join();
    for (auto& t : others) t.join();

    const Lines whole = {"open rw",
                         "set ProxyServer sz 127.0.0.1:17809",
                         "set ProxyOverride sz " + kBypass,
                         "set ProxyEnable dword 1",
                         "remove AutoConfigURL",
                         "notify"};
    Lines journal = fake.take_journal();
    ASSERT_GE(journal.size(), whole.size());
    EXPECT_EQ(Lines(journal.begin(), journal.begin() + whole.size()), whole);
}

// Against the registry itself: the real one under Wine, the file-backed stand-in on Linux.
class SystemProxyRegistry : public test::ProxyRegistryTest {};

TEST_F(SystemProxyRegistry, TakeOverAndRestoreRoundTripByteForByte) {
    const std::map<std::string, std::optional<RegValue>> user = {
        {"ProxyEnable", reg_dword(1)},
        {"ProxyServer", reg_string("http=corp.example:3128;https=\xD0\xBF\xD1\x80:1")},
        {"ProxyOverride", reg_string("<local>;*.corp")},
        {"AutoConfigURL", reg_string("http://wpad.corp/wpad.dat")},
    };
    put(user);
    auto backup = read_system_proxy();
    ASSERT_TRUE(backup.ok()) << backup.error();
    EXPECT_EQ(*backup, (ProxyBackup{1,
                                    "http=corp.example:3128;https=\xD0\xBF\xD1\x80:1",
                                    "<local>;*.corp",
                                    "http://wpad.corp/wpad.dat",
                                    {}}));

    ASSERT_TRUE(enable_system_proxy(17809).ok());
    EXPECT_EQ(now(), (std::map<std::string, std::optional<RegValue>>{
                         {"ProxyEnable", reg_dword(1)},
                         {"ProxyServer", reg_string("127.0.0.1:17809")},
                         {"ProxyOverride", reg_string(kProxyBypassList)},
                         {"AutoConfigURL", std::nullopt},
                     }));
    EXPECT_EQ(system_proxy_text(), "127.0.0.1:17809");

    EXPECT_EQ(restore_system_proxy(*backup, 17809).kind, Kind::Restored);
    EXPECT_EQ(now(), user);

    // A user without any proxy: the restore deletes what the take-over wrote.
    put({{"ProxyEnable", reg_dword(0)},
         {"ProxyServer", std::nullopt},
         {"ProxyOverride", std::nullopt},
         {"AutoConfigURL", std::nullopt}});
    auto none = read_system_proxy();
    ASSERT_TRUE(none.ok());
    ASSERT_TRUE(enable_system_proxy(17809).ok());
    EXPECT_EQ(restore_system_proxy(*none, std::nullopt).kind, Kind::Restored);
    EXPECT_EQ(now(), (std::map<std::string, std::optional<RegValue>>{
                         {"ProxyEnable", reg_dword(0)},
                         {"ProxyServer", std::nullopt},
                         {"ProxyOverride", std::nullopt},
                         {"AutoConfigURL", std::nullopt},
                     }));
}

TEST_F(SystemProxyRegistry, ADeadLocalProxyIsStaleAndSwitchedOff) {
    const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
    put({{"ProxyEnable", reg_dword(1)},
         {"ProxyServer", reg_string(dead)},
         {"ProxyOverride", std::nullopt},
         {"AutoConfigURL", std::nullopt}});
    EXPECT_TRUE(system_proxy_is_stale());

    auto app = test::make_test_app(box.path());
    switch_off_system_proxy(app.state());
    auto kept = app.state().with_lock([](StateInner& s) { return s.settings.proxy_backup; });
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->server, dead);
    EXPECT_EQ(raw("ProxyEnable"), reg_dword(0));
    EXPECT_EQ(raw("ProxyServer"), reg_string(dead));
    EXPECT_FALSE(system_proxy_is_stale());
    EXPECT_EQ(system_proxy_text(), "off");

    // Restoring that backup writes it back switched off again.
    EXPECT_EQ(restore_system_proxy(*kept, std::nullopt),
              (ProxyRestoreOutcome{Kind::SavedProxyDead, dead}));
    EXPECT_EQ(raw("ProxyEnable"), reg_dword(0));
    EXPECT_EQ(raw("ProxyServer"), reg_string(dead));
}

}  // namespace
}  // namespace ombrel::net
