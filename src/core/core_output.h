#pragma once
// What a core's output tells its owner besides the log: a port the core could not bind, and
// when its output has ended (a core that has exited has said all it will say once both of
// its streams have ended).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace ombrel::core {

// The local port that a line of the core's output says could not be bound: the error of a
// failed listen as a Go program words it, "listen tcp 127.0.0.1:{port}: bind: {the system's
// text}", which the core prints within its chain of causes when it cannot start an inbound or
// its metrics listener. The system's text differs by system and language; the words before
// it are Go's own, so they are what is matched.
std::optional<std::uint16_t> unbound_port_in(std::string_view line);

// Filled by the threads that read a core's output streams, read by the core's owner.
// Thread-safe.
class CoreOutput {
  public:
    explicit CoreOutput(int streams) : open_streams_(streams) {}
    CoreOutput(const CoreOutput&) = delete;
    CoreOutput& operator=(const CoreOutput&) = delete;

    // One line of output, as logged.
    void line(std::string_view text);
    // One stream has ended (or was never read).
    void stream_ended();

    // Waits until every stream has ended, for at most `limit`; true when they have.
    bool wait_ended(std::chrono::milliseconds limit);
    // The first port a line of output named as not bound.
    std::optional<std::uint16_t> unbound_port() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    int open_streams_;
    std::optional<std::uint16_t> unbound_port_;
};

}  // namespace ombrel::core
