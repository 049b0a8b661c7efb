// The Linux stand-in's own behaviour: where the sockets live, who may open them, and what
// happens to a socket file that outlived its listener.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ombrel/platform/pipe.h"
#include "support/async.h"
#include "support/sandbox.h"

namespace ombrel::platform {
namespace {

// The Windows-style pipe name and the bare name map to the same path. OMBREL_PIPE_DIR comes first,
// with a trailing slash dropped. An empty value falls through to XDG_RUNTIME_DIR, and then to
// /tmp.
TEST(PipePath, PipeNamesBecomeSocketsInTheRuntimeFolder) {
    struct Case {
        std::optional<std::string> pipe_dir, runtime_dir;
        std::string expected;
    } cases[] = {
        {"/p", "/r", "/p/ombrel-service"},
        {"/p/", std::nullopt, "/p/ombrel-service"},
        {std::nullopt, "/r", "/r/ombrel-service"},
        {"", "/r", "/r/ombrel-service"},
        {std::nullopt, std::nullopt, "/tmp/ombrel-service"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv p("OMBREL_PIPE_DIR", c.pipe_dir);
        test::ScopedEnv r("XDG_RUNTIME_DIR", c.runtime_dir);
        EXPECT_EQ(pipe_path("\\\\.\\pipe\\ombrel-service"), c.expected);
        EXPECT_EQ(pipe_path("ombrel-service"), c.expected);
    }
}

// Each test points OMBREL_PIPE_DIR at its own sandbox, so the name "svc" maps to sandbox/svc.
// sandbox is declared first, so it exists before pipe_dir reads its path.
class PipeSocketTest : public ::testing::Test {
  protected:
    test::Sandbox sandbox;
    test::ScopedEnv pipe_dir{"OMBREL_PIPE_DIR", sandbox.path().string()};
    std::string name = "\\\\.\\pipe\\svc";
    std::string path = (sandbox / "svc").string();
    test::IoThreads io;
};

TEST_F(PipeSocketTest, SocketIsOwnerOnlyAndRemovedOnClose) {
    auto listener = PipeListener::open(io.executor(), name, "");
    ASSERT_TRUE(listener);
    ASSERT_TRUE(listener->create_instance());
    struct stat st;
    // The check follows create_instance: the socket file must exist there and be a socket.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The permission bits must be 0600, owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    listener->close();
    // After close, stat fails because the file is gone.
    EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST_F(PipeSocketTest, StaleSocketIsReplacedLiveOneIsInUse) {
    // A socket file whose listener is gone, as a crashed service leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    // Connecting to that stale file fails as not_found, the same as when there is no file.
    auto r = pipe_connect(io.executor(), name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PipeConnectFailure::not_found);

    // The first listener takes over the stale path.
    auto first = PipeListener::open(io.executor(), name, "");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->create_instance());
    auto second = PipeListener::open(io.executor(), name, "");
    ASSERT_TRUE(second);
    auto taken = second->create_instance();
    ASSERT_FALSE(taken);
    // os error 98 is EADDRINUSE: the second listener cannot take a path that a live listener
    // holds.
    EXPECT_NE(taken.error().find("(os error 98)"), std::string::npos) << taken.error();
    // The failed listener must not remove the live one's socket.
    second = PipeListener::open(io.executor(), name, "");
    EXPECT_TRUE(pipe_connect(io.executor(), name).ok());
}

TEST_F(PipeSocketTest, PeerOfTheSameUserCountsAsPrivileged) {
    auto listener = PipeListener::open(io.executor(), name, "");
    ASSERT_TRUE(listener && listener->create_instance());
    // The accepting end makes the same check from its side; both ends run as the test's user.
    auto accepted = io.spawn([&]() -> boost::asio::awaitable<bool> {
        auto c = co_await listener->accept();
        co_return c && c->peer_is_privileged().value_or(false);
    });
    auto r = pipe_connect(io.executor(), name);
    ASSERT_TRUE(r.ok());
    auto privileged = r.value().peer_is_privileged();
    ASSERT_TRUE(privileged) << privileged.error();
    EXPECT_TRUE(*privileged);
    EXPECT_TRUE(accepted.get());
}

// A socket's path holds at most 107 bytes: a longer one, as a pipe folder deep in a long
// checkout gives, is the system's error for both ends, never an exception.
TEST(PipePath, APathLongerThanASocketHoldsIsAnErrorForBothEnds) {
    test::Sandbox sandbox;
    test::IoThreads io;
    const std::string name = "svc";
    // sun_path holds 108 bytes including the terminator, so a 107-byte path fits and 108 or 150
    // bytes do not.
    for (std::size_t length : {107u, 108u, 150u}) {
        SCOPED_TRACE(length);
        const auto base = sandbox.path().string() + "/";
        // The folder is padded with 'd' so that base, padding, "/" and "svc" add up to exactly
        // length bytes.
        const auto dir = base + std::string(length - base.size() - 1 - name.size(), 'd');
        std::filesystem::create_directories(dir);
        test::ScopedEnv pipe_dir("OMBREL_PIPE_DIR", dir);
        ASSERT_EQ(pipe_path(name).size(), length);

        auto listener = PipeListener::open(io.executor(), name, "");
        ASSERT_TRUE(listener);
        auto created = listener->create_instance();
        auto connected = pipe_connect(io.executor(), name);
        if (length <= 107) {
            EXPECT_TRUE(created) << created.error();
            EXPECT_TRUE(connected.ok());
        } else {
            ASSERT_FALSE(created);
            // os error 36 is ENAMETOOLONG. Both ends report it as an error value, not an
            // exception.
            EXPECT_EQ(created.error(), "File name too long (os error 36)");
            ASSERT_FALSE(connected.ok());
            EXPECT_EQ(connected.error().kind, PipeConnectFailure::other);
            EXPECT_EQ(connected.error().text, "File name too long (os error 36)");
        }
    }
}

}  // namespace
}  // namespace ombrel::platform
