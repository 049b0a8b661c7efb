// Named pipes: overlapped handles bound to the io_context's completion port.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>

#include "ombrel/platform/os_error.h"
#include "pipe_native.h"
#include "win_text.h"

namespace ombrel::platform {
namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

bool pipe_end_of_stream(const error_code& ec) {
    if (ec == asio::error::eof) return true;
    if (ec.category() != boost::system::system_category()) return false;
    return ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_HANDLE_EOF ||
           ec.value() == ERROR_PIPE_NOT_CONNECTED;
}

}  // namespace detail

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// Read and write on the pipe, without FILE_CREATE_PIPE_INSTANCE (the bit that GENERIC_WRITE
// would bring along): a client never needs it, and a server may refuse it.
constexpr DWORD kClientAccess =
    (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~FILE_CREATE_PIPE_INSTANCE;
static_assert(kClientAccess == 0x0012019B);

PipeStream make_stream(asio::windows::stream_handle handle, bool server_side,
                       std::shared_ptr<PipeInstances> instances = nullptr) {
    return PipeStream(
        std::make_unique<PipeStream::Impl>(std::move(handle), server_side, std::move(instances)));
}

// ConnectNamedPipe as an Asio operation. A client that connected before the wait began
// (ERROR_PIPE_CONNECTED) or that connected and already left (ERROR_NO_DATA) counts as
// connected; the data it left, or its absence, is the session's business.
template <class Token>
auto async_connect_named_pipe(asio::windows::stream_handle& handle, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [&handle](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            HANDLE native = handle.native_handle();
            auto handler_ex = asio::get_associated_executor(handler, handle.get_executor());
            asio::windows::overlapped_ptr ov(
                handle.get_executor(),
                asio::bind_executor(handler_ex,
                                    [h = std::move(handler)](error_code ec, std::size_t) mutable {
                                        asio::get_associated_cancellation_slot(h).clear();
                                        std::move(h)(ec);
                                    }));
            if (slot.is_connected()) {
                OVERLAPPED* raw = ov.get();
                slot.assign([native, raw](asio::cancellation_type) { CancelIoEx(native, raw); });
            }
            if (ConnectNamedPipe(native, ov.get())) {
                ov.release();  // completed at once; the completion port still gets the packet
                return;
            }
            DWORD err = GetLastError();
            if (err == ERROR_IO_PENDING) {
                ov.release();
            } else if (err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA) {
                ov.complete(error_code(), 0);
            } else {
                ov.complete(error_code(static_cast<int>(err), boost::system::system_category()), 0);
            }
        },
        token);
}

}  // namespace

std::string pipe_path(std::string_view name) {
    if (name.starts_with(kPipePrefix)) return std::string(name);
    return std::string(kPipePrefix) + std::string(name);
}

namespace {

// Whether the token of the process is LocalSystem's; nullopt when the token may not be
// read (a standard user may not open a LocalSystem process's token), else the OS error.
Result<std::optional<bool>> process_runs_as_local_system(ULONG pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) {
        DWORD err = GetLastError();
        if (err == ERROR_ACCESS_DENIED) return std::optional<bool>();
        return make_error(os_error_text(static_cast<int>(err)));
    }
    HANDLE token = nullptr;
    BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
    DWORD err = opened ? ERROR_SUCCESS : GetLastError();
    CloseHandle(process);
    if (!opened) {
        if (err == ERROR_ACCESS_DENIED) return std::optional<bool>();
        return make_error(os_error_text(static_cast<int>(err)));
    }
    alignas(TOKEN_USER) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    BOOL read = GetTokenInformation(token, TokenUser, buf, sizeof buf, &size);
    err = read ? ERROR_SUCCESS : GetLastError();
    CloseHandle(token);
    if (!read) return make_error(os_error_text(static_cast<int>(err)));
    auto* user = reinterpret_cast<TOKEN_USER*>(buf);
    return std::optional<bool>(IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != FALSE);
}

// Whether the pipe object is owned by LocalSystem or the Administrators group: no
// unprivileged process can give its own pipe such an owner.
Result<bool> pipe_owner_is_privileged(HANDLE pipe) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD rc = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                               nullptr, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) return make_error(os_error_text(static_cast<int>(rc)));
    bool privileged = owner && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                                IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    LocalFree(descriptor);
    return privileged;
}

}  // namespace

Result<std::uint32_t> PipeStream::peer_process_id() const {
    HANDLE pipe = const_cast<NativePipe&>(impl_->pipe).native_handle();
    ULONG pid = 0;
    BOOL got = impl_->server_side ? GetNamedPipeClientProcessId(pipe, &pid)
                                  : GetNamedPipeServerProcessId(pipe, &pid);
    if (!got) return make_error(last_os_error_text());
    return static_cast<std::uint32_t>(pid);
}

Result<bool> PipeStream::peer_is_privileged() const {
    HANDLE pipe = const_cast<NativePipe&>(impl_->pipe).native_handle();
    auto pid = peer_process_id();
    if (!pid) return std::move(pid).take_error();
    auto local_system = process_runs_as_local_system(*pid);
    if (!local_system) return std::move(local_system).take_error();
    if (*local_system) return **local_system;
    // A standard user's client cannot read the service's token; the pipe's owner tells
    // a privileged server apart just as well.
    if (impl_->server_side) return false;
    return pipe_owner_is_privileged(pipe);
}

Result<PipeStream, PipeConnectError> pipe_connect(const asio::any_io_executor& ex,
                                                  std::string_view name, PipeShare share) {
    DWORD share_mode =
        share == PipeShare::none ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(
        to_wide(pipe_path(name)).c_str(), kClientAccess, share_mode, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        PipeConnectFailure kind = err == ERROR_FILE_NOT_FOUND ? PipeConnectFailure::not_found
                                  : err == ERROR_PIPE_BUSY    ? PipeConnectFailure::busy
                                                              : PipeConnectFailure::other;
        return PipeConnectError{kind, static_cast<int>(err), os_error_text(static_cast<int>(err))};
    }
    asio::windows::stream_handle handle(ex);
    error_code ec;
    handle.assign(h, ec);
    if (ec) {
        CloseHandle(h);
        return PipeConnectError{PipeConnectFailure::other, ec.value(), detail::pipe_error_text(ec)};
    }
    return make_stream(std::move(handle), false);
}

struct PipeListener::Impl {
    asio::any_io_executor ex;
    std::wstring name;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{};
    // Every instance this listener made that is still open, the connected ones included. An
    // instance made while none is open must be the pipe's first instance: once all of ours
    // have gone, the name is free, and joining a pipe that another process made under it in
    // the meantime would hand our clients to that process.
    std::shared_ptr<PipeInstances> instances = std::make_shared<PipeInstances>();
    std::optional<asio::windows::stream_handle> instance;  // the one waiting for a client
    // An instance whose wait for a client failed, kept open until its replacement is made:
    // closed first, it could have been our last, and the name free in between.
    std::optional<asio::windows::stream_handle> spent;

    ~Impl() {
        close_instance(instance);
        close_instance(spent);
        if (descriptor) LocalFree(descriptor);
    }

    void close_instance(std::optional<asio::windows::stream_handle>& which) {
        if (!which) return;
        std::lock_guard lock(instances->mutex);
        error_code ec;
        which->close(ec);
        which.reset();
        --instances->open;
    }
};

Result<PipeListener> PipeListener::open(const asio::any_io_executor& ex, std::string_view name,
                                        std::string_view sddl) {
    auto impl = std::make_unique<Impl>();
    impl->ex = ex;
    impl->name = to_wide(pipe_path(name));
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            to_wide(sddl).c_str(), SDDL_REVISION_1, &impl->descriptor, nullptr))
        return make_error(last_os_error_text());
    impl->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
    impl->attributes.lpSecurityDescriptor = impl->descriptor;
    impl->attributes.bInheritHandle = FALSE;
    return PipeListener(std::move(impl));
}

PipeListener::PipeListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;
PipeListener::~PipeListener() = default;

Result<void> PipeListener::create_instance() {
    if (impl_->instance) return {};
    std::unique_lock lock(impl_->instances->mutex);
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (impl_->instances->open == 0) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    HANDLE h = CreateNamedPipeW(
        impl_->name.c_str(), open_mode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, &impl_->attributes);
    if (h == INVALID_HANDLE_VALUE) return make_error(last_os_error_text());
    asio::windows::stream_handle handle(impl_->ex);
    error_code ec;
    handle.assign(h, ec);
    if (ec) {
        CloseHandle(h);
        return make_error(detail::pipe_error_text(ec));
    }
    impl_->instance.emplace(std::move(handle));
    ++impl_->instances->open;
    lock.unlock();
    impl_->close_instance(impl_->spent);
    return {};
}

asio::awaitable<Result<PipeStream>> PipeListener::accept() {
    if (!impl_->instance) co_return make_error(os_error_text(ERROR_INVALID_HANDLE));
    auto [ec] =
        co_await async_connect_named_pipe(*impl_->instance, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        // Kept until the next create_instance has made its replacement, or until close().
        impl_->close_instance(impl_->spent);
        impl_->spent = std::move(impl_->instance);
        impl_->instance.reset();
        co_return make_error(detail::pipe_error_text(ec));
    }
    // The instance and its place in the count pass to the connection.
    asio::windows::stream_handle connected = std::move(*impl_->instance);
    impl_->instance.reset();
    co_return make_stream(std::move(connected), true, impl_->instances);
}

void PipeListener::close() {
    impl_->close_instance(impl_->instance);
    impl_->close_instance(impl_->spent);
}

bool PipeListener::holds_instances() const {
    std::lock_guard lock(impl_->instances->mutex);
    return impl_->instances->open > 0;
}

}  // namespace ombrel::platform
