#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ombrel/platform/files.h"
#include "ombrel/platform/os_error.h"

namespace ombrel::platform {
namespace {

Error os_error() {
    return make_error(last_os_error_text());
}

// Writes everything, repeating interrupted and short writes; a write that accepts nothing
// is an error.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error();
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Error e = os_error();
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<std::uint64_t> file_size(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return os_error();
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void> append_file_shared(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return os_error();
    bool ok = write_all(fd, bytes);
    Error e = ok ? Error{} : os_error();
    ::close(fd);
    if (!ok) return e;
    return {};
}

Result<void> write_file_durable(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return os_error();
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
        Error e = os_error();
        ::close(fd);
        return e;
    }
    if (::close(fd) != 0) return os_error();
    return {};
}

Result<void> write_file_shared(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return os_error();
    if (!write_all(fd, bytes)) {
        Error e = os_error();
        ::close(fd);
        return e;
    }
    if (::close(fd) != 0) return os_error();
    return {};
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error();
    return {};
}

Result<void> copy_file_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return make_error(os_error_text(ec.value()));
    return {};
}

Result<void> delete_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return os_error();
    return {};
}

Result<void> remove_empty_dir(const std::filesystem::path& path) {
    if (::rmdir(path.c_str()) != 0) return os_error();
    return {};
}

}  // namespace ombrel::platform
