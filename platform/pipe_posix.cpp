// Linux stand-in for named pipes: Unix domain sockets. A socket file in a per-user runtime
// folder plays the pipe name, owner-only file mode plays the security descriptor, and a
// listening socket plays the ever-renewed pipe instance.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ombrel/platform/os_error.h"
#include "pipe_native.h"

namespace ombrel::platform {
namespace asio = boost::asio;
using boost::system::error_code;
using Protocol = asio::local::stream_protocol;

namespace detail {

bool pipe_end_of_stream(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace detail

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

std::string env_dir(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

PipeStream make_stream(Protocol::socket socket, bool server_side) {
    return PipeStream(std::make_unique<PipeStream::Impl>(std::move(socket), server_side));
}

// The socket address of a path. A socket address holds a short path only (107 bytes on Linux);
// a longer one, as a pipe folder deep in a long checkout gives, is refused with the system's
// own text instead of the exception Asio throws for it.
Result<Protocol::endpoint> socket_endpoint(const std::string& path) {
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return make_error(os_error_text(ENAMETOOLONG));
    return Protocol::endpoint(path);
}

}  // namespace

std::string pipe_path(std::string_view name) {
    if (name.starts_with(kPipePrefix)) name.remove_prefix(kPipePrefix.size());
    std::string dir = env_dir("OMBREL_PIPE_DIR");
    if (dir.empty()) dir = env_dir("XDG_RUNTIME_DIR");
    if (dir.empty()) dir = "/tmp";
    if (dir.back() != '/') dir += '/';
    return dir + std::string(name);
}

namespace {
// -1: root and this process's own user (the stand-in service runs as the developer).
std::atomic<long long> g_privileged_uid{-1};
}  // namespace

// A test seam, declared only by the tests (tests/support/privileged_account.h): a test that
// runs as the same user as every server it starts can still show a refusal by naming
// another account here. Nothing in the product calls it.
void set_privileged_uid_for_tests(long long uid) {
    g_privileged_uid = uid;
}

namespace {

Result<ucred> peer_credentials(const NativePipe& pipe) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // const_cast: native_handle() is non-const in Asio but only reads the descriptor here.
    int fd = const_cast<NativePipe&>(pipe).native_handle();
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return make_error(last_os_error_text());
    return cred;
}

}  // namespace

Result<bool> PipeStream::peer_is_privileged() const {
    auto cred = peer_credentials(impl_->pipe);
    if (!cred) return std::move(cred).take_error();
    long long only = g_privileged_uid;
    if (only >= 0) return static_cast<long long>(cred->uid) == only;
    return cred->uid == 0 || cred->uid == ::geteuid();
}

Result<std::uint32_t> PipeStream::peer_process_id() const {
    auto cred = peer_credentials(impl_->pipe);
    if (!cred) return std::move(cred).take_error();
    return static_cast<std::uint32_t>(cred->pid);
}

Result<PipeStream, PipeConnectError> pipe_connect(const asio::any_io_executor& ex,
                                                  std::string_view name, PipeShare) {
    Protocol::socket socket(ex);
    error_code ec;
    socket.open(Protocol(), ec);
    if (!ec) socket.non_blocking(true, ec);
    // Non-blocking, so that a full backlog reads as "busy" at once instead of waiting. The
    // system call itself: Asio's blocking connect would wait for such a socket to become
    // writable and then report a connection that was never made.
    auto endpoint = socket_endpoint(pipe_path(name));
    if (!ec && !endpoint) ec = error_code(ENAMETOOLONG, boost::system::system_category());
    if (!ec && ::connect(socket.native_handle(), endpoint->data(),
                         static_cast<socklen_t>(endpoint->size())) != 0)
        ec = error_code(errno, boost::system::system_category());
    if (!ec) socket.non_blocking(false, ec);
    if (!ec) return make_stream(std::move(socket), false);
    PipeConnectFailure kind = PipeConnectFailure::other;
    if (ec == boost::system::errc::no_such_file_or_directory ||
        ec == asio::error::connection_refused)
        kind = PipeConnectFailure::not_found;  // no socket, or one that nobody listens on
    else if (ec == asio::error::try_again || ec == asio::error::would_block)
        kind = PipeConnectFailure::busy;
    return PipeConnectError{kind, ec.value(), detail::pipe_error_text(ec)};
}

struct PipeListener::Impl {
    asio::any_io_executor ex;
    std::string path;
    std::optional<Protocol::acceptor> acceptor;
    // The socket file this listener made, so that close removes only its own file.
    dev_t dev = 0;
    ino_t ino = 0;

    void release() {
        if (!acceptor) return;
        error_code ec;
        acceptor->close(ec);
        acceptor.reset();
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            ::unlink(path.c_str());
    }

    // A socket file that refuses connections is left over from a process that died.
    bool stale_socket(const Protocol::endpoint& endpoint) const {
        Protocol::socket probe(ex);
        error_code ec;
        probe.connect(endpoint, ec);
        return ec == asio::error::connection_refused;
    }

    Result<void> bind_and_listen() {
        auto endpoint = socket_endpoint(path);
        if (!endpoint) return std::move(endpoint).take_error();
        Protocol::acceptor a(ex);
        error_code ec;
        a.open(Protocol(), ec);
        if (!ec) {
            a.bind(*endpoint, ec);
            if (ec == asio::error::address_in_use && stale_socket(*endpoint)) {
                ::unlink(path.c_str());
                ec.clear();
                a.bind(*endpoint, ec);
            }
        }
        if (ec) return make_error(detail::pipe_error_text(ec));
        struct stat st;
        if (::chmod(path.c_str(), 0600) != 0 || ::stat(path.c_str(), &st) != 0) {
            Error e = make_error(last_os_error_text());
            ::unlink(path.c_str());
            return e;
        }
        dev = st.st_dev;
        ino = st.st_ino;
        a.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            ::unlink(path.c_str());
            return make_error(detail::pipe_error_text(ec));
        }
        acceptor.emplace(std::move(a));
        return {};
    }
};

Result<PipeListener> PipeListener::open(const asio::any_io_executor& ex, std::string_view name,
                                        std::string_view) {
    auto impl = std::make_unique<Impl>();
    impl->ex = ex;
    impl->path = pipe_path(name);
    return PipeListener(std::move(impl));
}

PipeListener::PipeListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;
PipeListener::~PipeListener() {
    if (impl_) impl_->release();
}

Result<void> PipeListener::create_instance() {
    if (impl_->acceptor) return {};
    return impl_->bind_and_listen();
}

asio::awaitable<Result<PipeStream>> PipeListener::accept() {
    if (!impl_->acceptor)
        co_return make_error(
            detail::pipe_error_text(asio::error::make_error_code(asio::error::bad_descriptor)));
    auto [ec, socket] = co_await impl_->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        // As with a failed named-pipe instance, the listener is thrown away; the next
        // create_instance makes a new one (and reports it when that fails too).
        impl_->release();
        co_return make_error(detail::pipe_error_text(ec));
    }
    co_return make_stream(std::move(socket), true);
}

void PipeListener::close() {
    impl_->release();
}

bool PipeListener::holds_instances() const {
    return impl_->acceptor.has_value();
}

}  // namespace ombrel::platform
