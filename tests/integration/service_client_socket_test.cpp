#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "ombrel/platform/pipe.h"
#include "support/fake_service.h"
#include "support/privileged_account.h"
#include "support/sandbox.h"
#include "svc/service_client.h"

namespace ombrel::svc {
namespace {

using namespace std::chrono_literals;

// A listening socket at the service's pipe path, made by hand so that tests can set what
// the stand-in pipe cannot: the backlog, and the user the server runs as.
sockaddr_un service_address() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = platform::pipe_path(kPipeName);
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

int listen_at_service_path(int backlog) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = service_address();
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    if (backlog >= 0 && ::listen(fd, backlog) != 0) return -1;
    return fd;
}

class ServiceClientSocket : public ::testing::Test {
  protected:
    test::Sandbox box;
    test::ScopedEnv pipe_dir{"OMBREL_PIPE_DIR", box.path().string()};
};

TEST_F(ServiceClientSocket, ABusyPipeIsTriedTwentyTimes) {
    int server = listen_at_service_path(0);
    ASSERT_GE(server, 0);
    // Fill the backlog of a server that never accepts.
    std::vector<int> waiting;
    for (int i = 0; i < 64; ++i) {
        int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un addr = service_address();
        bool full =
            ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EAGAIN;
        waiting.push_back(c);
        if (full) break;
    }
    auto started = std::chrono::steady_clock::now();
    auto status = service_status();
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "service_busy:Resource temporarily unavailable (os error 11)");
    EXPECT_GE(took, 1900ms);  // 20 opens, each followed by a pause of 100 ms
    for (int c : waiting) ::close(c);
    ::close(server);
}

bool connects_to_service_path() {
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = service_address();
    bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(c);
    return ok;
}

// A server that answers every connection's first line with a hello reply, in a child
// process running as the given user.
pid_t serve_hello_as(uid_t uid) {
    int server = listen_at_service_path(-1);
    if (server < 0) return -1;
    pid_t pid = ::fork();
    if (pid != 0) {
        ::close(server);
        return pid;
    }
    // The peer's credentials are those of the listen call.
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    if (::listen(server, 8) != 0) ::_exit(3);
    for (;;) {
        int c = ::accept(server, nullptr, nullptr);
        if (c < 0) ::_exit(4);
        char buf[256];
        (void)::read(c, buf, sizeof buf);
        const char reply[] = "{\"ok\":true,\"version\":\"0.1.2\"}\n";
        (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);  // the wait above probes too
        ::close(c);
    }
}

TEST_F(ServiceClientSocket, OnlyAServerOfThePrivilegedAccountIsBelieved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    struct Case {
        uid_t uid;
        std::string outcome;
    } cases[] = {{65534, "service_untrusted"}, {0, "0.1.2"}};
    for (const auto& c : cases) {
        pid_t server = serve_hello_as(c.uid);
        ASSERT_GT(server, 0);
        ASSERT_TRUE(test::wait_for([] { return connects_to_service_path(); }));
        auto version = service_hello();
        EXPECT_EQ(version ? *version : version.error(), c.outcome) << c.uid;
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
        std::filesystem::remove(platform::pipe_path(kPipeName));
    }
}

// The same check without root: this test's own server is an impostor once another account
// is the one the service must run as. Nothing is sent to it.
TEST_F(ServiceClientSocket, AServerOfAnotherAccountThanTheServicesGetsNoRequest) {
    const long long own = ::geteuid(), other = own == 0 ? 65534 : 0;
    struct Case {
        long long service_account;
        std::string outcome;
        std::vector<std::string> events;
    } cases[] = {
        {other, "service_untrusted", {"accept 1", "end 1"}},
        {own, "0.1.2", {"accept 1", R"(line 1 {"cmd":"hello"})", "end 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service_account);
        test::ScopedPrivilegedUid account(c.service_account);
        test::FakeService server([](const std::string&, int) {
            return test::FakeService::Answer{"{\"ok\":true,\"version\":\"0.1.2\"}\n"};
        });
        auto version = service_hello();
        EXPECT_EQ(version ? *version : version.error(), c.outcome);
        ASSERT_TRUE(server.wait_for_event("end 1"));
        EXPECT_EQ(server.events(), c.events);
    }
}

}  // namespace
}  // namespace ombrel::svc
