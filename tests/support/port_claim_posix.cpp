#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "support/port_claim.h"

namespace ombrel::test {
namespace {

// One lock file for the machine, a byte of it for each port. The kernel drops a process's
// locks when it ends, however it ends, so a crashed test leaves no port claimed. The
// descriptor stays open for the process's life: closing any descriptor of the file would
// drop every lock the process holds on it.
int lock_file() {
    static const int fd = [] {
        const auto path = std::filesystem::temp_directory_path() / "ombrel-test-ports.lock";
        return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    }();
    return fd;
}

bool lock_byte(std::uint16_t port, short type) {
    const int fd = lock_file();
    if (fd < 0) return true;  // nothing to share claims through: the port check alone decides
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = port;
    lock.l_len = 1;
    return ::fcntl(fd, F_SETLK, &lock) == 0;
}

}  // namespace

bool claim_port_machine_wide(std::uint16_t port) { return lock_byte(port, F_WRLCK); }

void release_port_machine_wide(std::uint16_t port) { (void)lock_byte(port, F_UNLCK); }

}  // namespace ombrel::test
