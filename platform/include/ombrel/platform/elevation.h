#pragma once
// Running a program with administrator rights: on Windows through the shell's "runas"
// verb, which shows the system's elevation prompt.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ombrel::platform {

struct ElevatedRun {
    bool started = false;
    bool cancelled = false;       // not started: the user declined the prompt
    std::string error;            // not started otherwise: the OS error text
    std::uint32_t exit_code = 0;  // started: its exit code, 1 when it cannot be read
};

// Starts the program elevated with the parameters and no window, and waits for it to end,
// without a time limit.
ElevatedRun run_elevated_and_wait(const std::filesystem::path& program,
                                  std::string_view parameters);

}  // namespace ombrel::platform
