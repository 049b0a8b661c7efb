// The tunnel's start where only Linux can make the system refuse a step on purpose: a
// process out of file descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "ombrel/platform/os_error.h"
#include "support/service_sandbox.h"
#include "tunnel.h"

namespace ombrel::service {
namespace {

// While it lives, this process may open exactly one more file.
class OneFreeDescriptor {
  public:
    OneFreeDescriptor() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 2;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
            ::closedir(d);
        }
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(highest) + 2;
        ::setrlimit(RLIMIT_NOFILE, &tight);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
        if (!taken_.empty()) {
            ::close(taken_.back());
            taken_.pop_back();
        }
    }
    ~OneFreeDescriptor() {
        for (int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
};

TEST(TunnelStart, LogHandleThatCannotBeDuplicatedFailsWithTheSystemsTextAlone) {
    test::ServiceSandbox box;
    Tunnel tunnel(TunnelHooks{
        [] { return false; },
        []() -> Result<WfpEngine> { return make_error("not armed here"); },
        [](std::chrono::milliseconds) {},
    });
    StartParams params;
    params.socks_port = 2000;
    Result<void> started;
    {
        // The configuration and the log each take the one free descriptor in turn; the
        // second handle of the log finds none.
        OneFreeDescriptor one;
        started = tunnel.start(1, params);
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), platform::os_error_text(EMFILE));
    EXPECT_TRUE(box.runs().empty());
    auto status = tunnel.status();
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.socks_port, 0);  // the previous configuration stays recorded
    EXPECT_EQ(status.owner, 1u);
}

}  // namespace
}  // namespace ombrel::service
