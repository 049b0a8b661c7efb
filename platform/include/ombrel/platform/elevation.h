#pragma once
// Running a program through the shell: with administrator rights (the "runas" verb, which
// shows the system's elevation prompt), or as the user opens it (the "open" verb, which
// shows that prompt only when the program's own manifest asks for it).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ombrel/common/result.h"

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

// Starts the program with the "open" verb and the parameter line, shown normally, and does
// not wait: it lives on after this process ends. Linux stand-in: a child in a session of
// its own, given the whole parameter line as its one argument (the line a Windows program
// would receive), with no descriptor but its standard streams.
Result<void> start_program_detached(const std::filesystem::path& program,
                                    std::string_view parameters);

}  // namespace ombrel::platform
