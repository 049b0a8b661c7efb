// The real client ("ombrel --no-window") against hostile local programs on its page
// transport, which every program of every local account can reach. After each one the
// client must still be small and quiet, and its page must still load and be answered.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "shell/page_server.h"
#include "support/client_process.h"
#include "support/page_client.h"
#include "support/sandbox.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using test::PageSocket;
using test::RawConnection;
using Headers = std::vector<std::pair<std::string, std::string>>;

// What the system tells of the client process.
struct Usage {
    double rss_mb = 0;
    double cpu_seconds = 0;
    std::size_t sockets = 0;
    std::size_t descriptors = 0;
};

Usage usage_of(std::uint32_t pid) {
    Usage usage;
    std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) usage.rss_mb = std::stod(line.substr(6)) / 1024.0;
    std::ifstream stat(proc + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    // After the name: state is the 1st field, utime and stime the 12th and 13th.
    if (values.size() > 12)
        usage.cpu_seconds = (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
        ++usage.descriptors;
        if (std::filesystem::read_symlink(fd.path(), ec).string().starts_with("socket:")) ++usage.sockets;
    }
    return usage;
}

// The test opens thousands of connections: its soft file limit goes up to the hard one.
std::size_t raise_file_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<std::size_t>(limit.rlim_cur);
}

rlimit file_limit(std::uint32_t pid) {
    rlimit limit{};
    ::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, nullptr, &limit);
    return limit;
}

// The client's file limit, changed from outside as a low limit would be set for it.
rlimit set_file_limit(std::uint32_t pid, rlim_t soft) {
    rlimit old = file_limit(pid);
    rlimit lowered{soft, old.rlim_max};
    ::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &lowered, nullptr);
    return old;
}

// What a hostile program leaves open while the client is checked.
struct Held {
    std::vector<RawConnection> connections;
    std::vector<std::unique_ptr<PageSocket>> pages;
};

struct Hostile {
    const char* what;
    std::function<void(Held&)> act;
    // Sockets of the client's at most, beyond those it had before.
    std::size_t more_sockets;
    std::function<void(Held&)> then = nullptr;  // checked after the page has answered
};

class HostileClients : public ::testing::Test {
  protected:
    void SetUp() override {
        room_ = raise_file_limit();
        test::ClientProcessOptions options;
        options.home = sandbox_.path();
        client_.emplace(std::move(options));
    }

    std::uint16_t port() const { return client_->port(); }
    Headers page() const { return test::page_headers(port(), client_->cookie()); }
    // As many connections as asked for, or as the test's own file limit leaves room for.
    std::size_t scaled(std::size_t wanted) const { return std::min(wanted, room_ > 400 ? room_ - 200 : 200); }

    // The page still loads, over a fresh connection, and a fresh page's call is answered
    // (each within the page client's limits of a few seconds).
    void expect_page_answers(const char* after) {
        auto script = test::page_request(port(), "GET", "/app.js", page());
        EXPECT_EQ(script.status, 200u) << after;
        PageSocket socket(port(), page());
        socket.send({{"id", 1}, {"op", "invoke"}, {"name", "get_state"}});
        auto reply = socket.receive();
        ASSERT_TRUE(reply) << after;
        EXPECT_EQ((*reply)["id"], 1) << after;
        EXPECT_EQ((*reply)["ok"], true) << after;
    }

    test::Sandbox sandbox_;
    std::size_t room_ = 0;
    std::optional<test::ClientProcess> client_;
};

TEST_F(HostileClients, LeaveTheClientSmallAndItsPageAnswering) {
    const std::string partial_headers = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(16 * 1024 - 64, 'h');
    const std::string large(1000 * 1000, 'x');  // a message may be 1 MiB
    auto connect_all = [this](Held& held, std::size_t count, std::string_view first_bytes) {
        for (std::size_t i = 0; i < count; ++i) {
            held.connections.emplace_back(port());
            if (!first_bytes.empty()) held.connections.back().send(first_bytes);
        }
    };
    // A page that sends and never reads; the client ends it when its replies pile up.
    auto unread_calls = [this](Held& held, int count, const std::function<json::Value(int)>& call) {
        auto socket = std::make_unique<PageSocket>(port(), page());
        try {
            for (int i = 0; i < count; ++i) socket->send(call(i));
        } catch (const std::exception&) {
            // ended by the client
        }
        held.pages.push_back(std::move(socket));
    };

    const std::vector<Hostile> table = {
        {"idle connections without the secret",
         [&](Held& held) { connect_all(held, scaled(1100), ""); },
         shell::kMaxUnprovenConnections},
        {"connections holding 16 KB of headers that never end",
         [&](Held& held) { connect_all(held, scaled(4000), partial_headers); },
         shell::kMaxUnprovenConnections,
         [](Held& held) {
             // The newest ones were kept; their headers' deadline ends them too.
             EXPECT_TRUE(held.connections.back().closed_within(30s));
         }},
        {"idle connections while every accept fails for want of descriptors",
         [&](Held& held) {
             Usage now = usage_of(client_->pid());
             const rlim_t lowered = now.descriptors + 4;
             // The limit goes back up however this row ends, or the rows after it could not connect.
             struct Restore {
                 std::uint32_t pid;
                 rlimit old;
                 ~Restore() { set_file_limit(pid, old.rlim_cur); }
             } restore{client_->pid(), set_file_limit(client_->pid(), lowered)};
             ASSERT_EQ(file_limit(client_->pid()).rlim_cur, lowered);
             // With room for a few of them, the client gets past the others only when an
             // accept fails for want of descriptors and it ends the oldest waiting one. It
             // is at its limit only from one accept to the next failed one, too briefly to
             // be seen from here; the page's own connections queue behind these, so once
             // the page has answered, the client has gone through them all.
             connect_all(held, scaled(1100), "");
             expect_page_answers("at the file limit");
             // Its limit still low and its accepts done, nothing in it may spin.
             double cpu = usage_of(client_->pid()).cpu_seconds;
             std::this_thread::sleep_for(2s);
             EXPECT_LT(usage_of(client_->pid()).cpu_seconds - cpu, 0.5);
         },
         shell::kMaxUnprovenConnections},
        {"many idle pages",
         [&](Held& held) { connect_all(held, scaled(3000), test::page_upgrade_request(port(), client_->cookie())); },
         shell::kMaxPages},
        {"calls with 1 MB names whose replies are never read",
         [&](Held& held) {
             unread_calls(held, 100, [&](int i) { return json::Value{{"id", i}, {"op", "invoke"}, {"name", large}}; });
         },
         shell::kMaxPages},
        // Their errors once repeated the megabyte; each piled up unread and kept the main
        // thread writing it out (a page that does not read large replies is ended past its
        // bound in bytes: the page transport's own tests).
        {"calls whose errors describe a 1 MB value, replies never read",
         [&](Held& held) {
             unread_calls(held, 300, [&](int i) {
                 return json::Value{{"id", i}, {"op", "invoke"}, {"name", "set_settings"},
                                    {"args", {{"patch", {{"kill_switch", large}}}}}};
             });
         },
         shell::kMaxPages},
        {"malformed messages",
         [&](Held& held) {
             auto socket = std::make_unique<PageSocket>(port(), page());
             const std::vector<std::string> malformed = {
                 R"({"id":0,"op":"clipboard.writeText","text":"\ud800"})",
                 R"({"id":0,"op":"invoke","name":"get_state","args":)" + std::string(5000, '['),
                 R"({"id":0,"op":"invoke","name":"get_state","name":"quit_app"})",
             };
             for (int i = 0; i < 3000; ++i) {
                 std::string text = malformed[i % malformed.size()];
                 text.replace(text.find("\"id\":0"), 6, "\"id\":" + std::to_string(i));
                 socket->send_raw(text);
             }
             for (int i = 0; i < 3000; ++i) {
                 auto reply = socket->receive();
                 ASSERT_TRUE(reply) << "no answer to malformed message " << i;
                 EXPECT_EQ(*reply, (json::Value{{"error", "bad message"}, {"id", i}, {"ok", false}}));
             }
             held.pages.push_back(std::move(socket));
         },
         shell::kMaxPages},
    };

    const Usage start = usage_of(client_->pid());
    for (const auto& hostile : table) {
        SCOPED_TRACE(hostile.what);
        Usage before = usage_of(client_->pid());
        Held held;
        hostile.act(held);
        // The page's fresh connections queue behind the hostile ones: once it has answered,
        // the client has seen them all, and what they left open settles within the bound.
        auto asked = std::chrono::steady_clock::now();
        expect_page_answers(hostile.what);
        auto answered = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_TRUE(test::wait_for([&] { return usage_of(client_->pid()).sockets <= before.sockets + hostile.more_sockets + 2; }))
            << usage_of(client_->pid()).sockets << " sockets, " << before.sockets << " before";
        // Generous: before these bounds, most of the rows grew the client by hundreds of MB.
        EXPECT_LT(usage_of(client_->pid()).rss_mb, start.rss_mb + 64) << "from " << start.rss_mb << " MB";
        if (hostile.then) hostile.then(held);
        Usage after = usage_of(client_->pid());
        std::printf("[  usage   ] %s: %.1f MB resident (%.1f at start), %zu sockets, page answered in %.2f s\n",
                    hostile.what, after.rss_mb, start.rss_mb, after.sockets, answered);
    }
}

}  // namespace
}  // namespace ombrel
