#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "ombrel/platform/instance_lock.h"
#include "ombrel/platform/os_error.h"
#include "ombrel/platform/pipe.h"

namespace ombrel::platform {

struct InstanceLock::Impl {
    int fd = -1;
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

Result<std::optional<InstanceLock>> InstanceLock::try_claim(std::string_view name) {
    auto impl = std::make_unique<Impl>();
    std::string path = pipe_path(std::string(name) + ".lock");
    impl->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (impl->fd < 0) return make_error(os_error_text(errno));
    if (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
        return make_error(os_error_text(errno));
    }
    return std::optional<InstanceLock>(InstanceLock(std::move(impl)));
}

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

std::string instance_pipe_name(std::string_view name) {
    return "\\\\.\\pipe\\" + std::string(name);
}

void hand_foreground_to(std::uint32_t) {}

}  // namespace ombrel::platform
