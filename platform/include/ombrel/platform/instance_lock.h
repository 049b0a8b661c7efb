#pragma once
// Marks the first running instance of a program in the user's session, for as long as the
// process holds the lock.
//
// Windows: a named mutex in the session's namespace ("Local\" + name). Linux: an exclusive
// lock (flock) on the file "{name}.lock" in the folder of the pipe sockets (pipe.h); the
// system drops it when the process ends, however it ends.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel::platform {

class InstanceLock {
  public:
    struct Impl;

    // The lock, or nullopt when another process of this session holds it.
    static Result<std::optional<InstanceLock>> try_claim(std::string_view name);

    explicit InstanceLock(std::unique_ptr<Impl> impl);
    InstanceLock(InstanceLock&&) noexcept;
    InstanceLock& operator=(InstanceLock&&) noexcept;
    ~InstanceLock();

  private:
    std::unique_ptr<Impl> impl_;
};

// The pipe on which the first instance hears of later starts: `\\.\pipe\` and the name,
// and on Windows the session's number, so that two users' sessions never share it.
std::string instance_pipe_name(std::string_view name);

// Lets the process `pid` bring its window to the front, which a start that hands over to it
// may do while it holds the foreground (Windows: AllowSetForegroundWindow; Linux: nothing,
// the window manager decides). Failures are ignored: the window then only flashes.
void hand_foreground_to(std::uint32_t pid);

}  // namespace ombrel::platform
