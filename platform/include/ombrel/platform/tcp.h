#pragma once
// Plain TCP sockets on 127.0.0.1 for the questions a program asks about its own local ports:
// can a listener be bound at this port, which free port does the system hand out, does
// anything accept connections there.
//
// A refused connection to a loopback port fails at once on both systems. Windows by default
// answers a refusal by sending the SYN again for about 2 s; the sockets here ask it not to.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ombrel/common/result.h"

namespace ombrel::platform {

// The native socket (SOCKET on Windows, a descriptor on Linux) as an integer.
using NativeSocket = std::uintptr_t;

// A listening TCP socket bound to 127.0.0.1, with no address-reuse option, so that binding
// fails wherever another socket holds the address. Move-only; the socket closes with it.
class LoopbackListener {
  public:
    // Binds and listens at the port; 0 lets the system choose a free one. The error is the
    // OS error text.
    static Result<LoopbackListener> open(std::uint16_t port);

    LoopbackListener(LoopbackListener&& other) noexcept;
    LoopbackListener& operator=(LoopbackListener&& other) noexcept;
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener();

    // The local port it is bound to, as the system reports it.
    Result<std::uint16_t> port() const;

  private:
    explicit LoopbackListener(NativeSocket socket) : socket_(socket) {}
    void close();

    NativeSocket socket_;
    bool open_ = true;
};

// The loopback addresses: 127.0.0.1 and ::1.
enum class Loopback { ipv4, ipv6 };

// Whether a TCP connection to the loopback address at the port is established within the
// limit. The connection is closed at once and nothing is sent. Refusal, time-out and every
// socket error (no IPv6 on this machine, for one) give false.
bool loopback_connects(std::uint16_t port, std::chrono::milliseconds limit,
                       Loopback address = Loopback::ipv4);

// Who listens for TCP at a port (on 127.0.0.1 or on every address), as seen for a program (a
// process, with the helpers it has started): a program that answers at a port may be another
// than the one started to listen there, or one beside it (a port shared through SO_REUSEPORT,
// which the core sets on Linux, or SO_REUSEADDR on Windows), to which the system hands part
// of the connections.
enum class PortListeners {
    none,     // no listener whose owner the system names
    alone,    // the program alone
    beside,   // the program, and another beside it
    another,  // another program, and not it
};

// One look at the system's tables: who listens at each of `ports`, in their order, as seen for
// the program whose processes are `pids`; nothing when the system cannot tell (a table it
// would not give, sockets of the first process it would not list). A table that names no
// owners (Wine's) tells `none`.
std::optional<std::vector<PortListeners>> port_listeners(std::span<const std::uint32_t> pids,
                                                         std::span<const std::uint16_t> ports);

// Whether the process `pid` alone listens at the port: false when any other process listens
// there; nothing when the system cannot tell (no listener found, or port_listeners cannot).
std::optional<bool> listens_alone_at(std::uint32_t pid, std::uint16_t port);

// The first of `ports` at which a process other than `pid` listens, beside it or in its place;
// nothing when there is none or the system cannot tell. One look at the system's tables for
// all of them: a probe core has a port for every server.
std::optional<std::uint16_t> port_shared_with_another(std::uint32_t pid,
                                                      std::span<const std::uint16_t> ports);

// Makes a connect on this not yet connected TCP socket fail at the first refusal instead of
// retrying (Windows); nothing on Linux, where that is the rule. Best effort: a failure
// leaves the system's default. For sockets that other libraries open (an HTTP client's).
void fail_fast_on_refusal(NativeSocket socket);

}  // namespace ombrel::platform
