#pragma once
// Local pipes between processes of this machine, as byte streams usable both from Asio
// coroutines and from plain blocking code.
//
// Windows: named pipes, always overlapped and bound to the given executor's io_context.
// Linux stand-in: Unix domain sockets with the same byte-stream contract; `\\.\pipe\NAME`
// is the socket NAME in $OMBREL_PIPE_DIR, else $XDG_RUNTIME_DIR, else /tmp.
//
// Every error text is the OS error text "{system message} (os error {code})".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ombrel/common/result.h"

namespace ombrel::platform {

// The native name of a pipe given as `\\.\pipe\NAME` (or as the bare NAME): the name itself
// on Windows, the socket's path on Linux.
std::string pipe_path(std::string_view name);

// One end of a connected pipe. Move-only; closing (or destroying) it ends the connection.
// One read and one write may be outstanding at the same time (two coroutines may read and
// write concurrently); two reads or two writes at once are not allowed.
class PipeStream {
  public:
    using executor_type = boost::asio::any_io_executor;
    struct Impl;

    explicit PipeStream(std::unique_ptr<Impl> impl);
    PipeStream(PipeStream&&) noexcept;
    PipeStream& operator=(PipeStream&&) noexcept;
    ~PipeStream();

    // Reads what has arrived, at least one byte, waiting for it. 0 means the end of the
    // stream: the peer closed its end (a broken pipe counts as that end).
    Result<std::size_t> read_some(std::span<char> buffer);
    // Writes every byte. A write that the pipe accepts without taking a byte is an error.
    Result<void> write_all(std::string_view bytes);

    // The same, as coroutines on the stream's executor. Both honour Asio's per-operation
    // cancellation (a cancelled operation fails with the OS's "aborted" error).
    boost::asio::awaitable<Result<std::size_t>> async_read_some(std::span<char> buffer);
    boost::asio::awaitable<Result<void>> async_write_all(std::string_view bytes);

    // Cancels the outstanding asynchronous operations; they fail with "aborted".
    void cancel();
    // Closes the connection; outstanding operations fail. Closing twice is harmless.
    void close();
    bool is_open() const;

    // Whether the process at the other end runs as the system's privileged account. From a
    // client, this checks the server: Windows, the server process's token user is
    // LocalSystem, or, where the caller may not read that token (a standard user may not
    // read a LocalSystem process's), the pipe object's owner is LocalSystem or the
    // Administrators group. The Linux stand-in accepts root and the caller's own user (the
    // stand-in service runs as the developer). An error when the peer cannot be identified.
    Result<bool> peer_is_privileged() const;
    // The process at the other end (from a client, the server's). Linux: the peer
    // credentials of the socket.
    Result<std::uint32_t> peer_process_id() const;

    executor_type get_executor();

  private:
    std::unique_ptr<Impl> impl_;
};

// Why a connect failed; the client tells a missing server from a busy one.
enum class PipeConnectFailure {
    not_found,  // no such pipe: no server listens (Linux: no socket, or a stale one)
    busy,       // the pipe exists but no instance is free right now
    other,      // anything else, access denied included
};

struct PipeConnectError {
    PipeConnectFailure kind;
    int os_code;       // ERROR_* on Windows, errno on Linux
    std::string text;  // "{system message} (os error {code})"
};

// Sharing of the client's handle (Windows only; a socket has no share mode).
enum class PipeShare { none, read_write_delete };

// Opens an existing pipe as a client, at once: it never waits for a busy pipe. The handle
// is overlapped and bound to the executor's io_context; it asks for read and write access
// without the right to create pipe instances, and with the identification security level
// (the server may identify the caller but not act as it).
Result<PipeStream, PipeConnectError> pipe_connect(const boost::asio::any_io_executor& ex,
                                                  std::string_view name,
                                                  PipeShare share = PipeShare::none);

// The server side. Windows: each instance is a CreateNamedPipeW byte-mode duplex instance,
// overlapped, refusing remote clients, unlimited instances, 64 KiB buffers, under the
// given security descriptor; an instance made while the listener holds no other carries
// FILE_FLAG_FIRST_PIPE_INSTANCE, so that a name another process took meanwhile is refused
// rather than joined. Linux: one listening socket,
// owner-only (mode 0600), serves as every instance; a stale socket file is replaced, a
// live one is "in use".
class PipeListener {
  public:
    struct Impl;

    // Makes the security descriptor from its SDDL text (Windows; the Linux stand-in has no
    // counterpart and ignores it). Nothing is created yet.
    static Result<PipeListener> open(const boost::asio::any_io_executor& ex, std::string_view name,
                                     std::string_view sddl);

    explicit PipeListener(std::unique_ptr<Impl> impl);
    PipeListener(PipeListener&&) noexcept;
    PipeListener& operator=(PipeListener&&) noexcept;
    ~PipeListener();

    // Creates the instance that the next accept waits on (a no-op while one exists).
    Result<void> create_instance();
    // Waits for a client on the instance and hands the connection over; the instance is
    // used up either way, so call create_instance before the next accept. An instance whose
    // wait failed stays open (on Windows) until create_instance has made its replacement, so
    // that the name is not let go in between. Honours Asio's per-operation cancellation.
    boost::asio::awaitable<Result<PipeStream>> accept();
    // Closes the waiting instance (a pending accept fails), and a failed one kept for its
    // replacement, and lets go of the name.
    void close();

    // Whether an instance that this listener made is open: the one waiting for a client
    // or, on Windows, a failed one kept for its replacement, or a connection it handed over
    // that is not closed yet. Only while none
    // is does the next instance claim the name as the pipe's first. The Linux stand-in's
    // listening socket is its only instance.
    bool holds_instances() const;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel::platform
