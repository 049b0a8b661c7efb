#pragma once
// Child processes that cannot outlive this process and inherit nothing but their own
// standard handles.
//
// Windows: CreateProcessW without a console window, with only the child's standard handles
// inherited (a handle list) and the child placed in one kill-on-close job object that this
// process holds until it ends. Linux: fork and exec from one long-lived thread, with every
// other descriptor closed on exec and the parent-death signal SIGKILL; the kernel sends that
// signal when the thread that forked ends, so all forks happen on a thread that never does.
//
// Every error text is the OS error text "{system message} (os error {code})".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ombrel/common/result.h"

namespace ombrel::platform {

// A file opened for appending only, created when missing and shared for reading, writing
// and deletion (so a log rotation elsewhere is never blocked by it): what a child's output
// can go to. Move-only; the file closes with the object.
class AppendFile {
  public:
    struct Impl;
    static Result<AppendFile> open(const std::filesystem::path& path);
    // A second handle of the same open file, with the same access (Windows:
    // DuplicateHandle; Linux: dup).
    Result<AppendFile> duplicate() const;

    explicit AppendFile(std::unique_ptr<Impl> impl);
    AppendFile(AppendFile&&) noexcept;
    AppendFile& operator=(AppendFile&&) noexcept;
    ~AppendFile();

    const Impl& impl() const { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// The parent's end of a pipe to one of a child's standard streams. Blocking; move-only.
class ProcessPipe {
  public:
    struct Impl;
    explicit ProcessPipe(std::unique_ptr<Impl> impl);
    ProcessPipe(ProcessPipe&&) noexcept;
    ProcessPipe& operator=(ProcessPipe&&) noexcept;
    ~ProcessPipe();

    // At least one byte, waiting for it; 0 at the end (the child closed its end).
    Result<std::size_t> read_some(std::span<char> buffer);
    Result<void> write_all(std::string_view bytes);
    void close();

  private:
    std::unique_ptr<Impl> impl_;
};

// Where one of the child's standard streams goes.
enum class StdioMode {
    null,  // the null device
    pipe,  // a pipe whose other end the parent takes with take_stdin/out/err
    file,  // ProcessOptions::stdout_file or stderr_file (output streams only)
};

struct ProcessOptions {
    std::filesystem::path program;  // the file to run; no search path is used
    std::vector<std::string> args;  // the arguments after the program's name
    std::optional<std::filesystem::path> working_dir;
    // Added to this process's environment (an existing variable of the name is replaced).
    std::vector<std::pair<std::string, std::string>> env;
    StdioMode stdin_mode = StdioMode::null;
    StdioMode stdout_mode = StdioMode::null;
    StdioMode stderr_mode = StdioMode::null;
    // For StdioMode::file; borrowed during spawn. One file may serve both streams.
    const AppendFile* stdout_file = nullptr;
    const AppendFile* stderr_file = nullptr;
    // Linux only: two more pipes as the child's descriptors 3 (the child reads what the
    // parent writes) and 4 (the parent reads what the child writes), as a Chromium-family
    // browser's --remote-debugging-pipe expects. Windows refuses the option.
    bool control_pipes = false;
};

// A running or finished child, held by its handle (never by a bare process id). Move-only.
// Destroying it releases the handle without ending the child; the child still ends with
// this process at the latest.
class Process {
  public:
    struct Impl;

    // Starts the child. An error when the program cannot be started.
    static Result<Process> spawn(const ProcessOptions& options);

    // The parent's ends of the child's standard streams, where pipes were asked for.
    struct Pipes {
        std::optional<ProcessPipe> in, out, err;
        std::optional<ProcessPipe> control_in, control_out;  // the child's 3 and 4
    };

    Process(std::unique_ptr<Impl> impl, Pipes pipes);
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();

    std::uint32_t pid() const;

    // The parent's ends of the pipes asked for in the options, each once.
    std::optional<ProcessPipe> take_stdin();
    std::optional<ProcessPipe> take_stdout();
    std::optional<ProcessPipe> take_stderr();
    // The parent's ends of the control pipes: what it writes to the child's descriptor 3 and
    // what it reads from the child's descriptor 4.
    std::optional<ProcessPipe> take_control_in();
    std::optional<ProcessPipe> take_control_out();

    // The exit code when the child has exited, else nullopt; it does not wait. A child
    // ended by a signal (Linux) reports 128 plus the signal's number.
    Result<std::optional<std::uint32_t>> try_wait();
    // Waits up to the limit; nullopt when the child still runs then.
    Result<std::optional<std::uint32_t>> wait_for(std::chrono::milliseconds limit);
    // Waits without a limit.
    Result<std::uint32_t> wait();
    // Ends the child at once (Windows: TerminateProcess with exit code 1; Linux: SIGKILL).
    // A child that has already exited is no error.
    Result<void> kill();

  private:
    std::unique_ptr<Impl> impl_;
    Pipes pipes_;
};

// The program of this name in the folders of the PATH variable, or an empty path when none
// is found (Windows: SearchPathW, which also adds ".exe").
std::filesystem::path find_program_on_path(std::string_view name);

// One argument quoted by the Windows command-line rules: enclosed in double quotes when it
// is empty or holds a space, tab, line feed, vertical tab or double quote; inside, a double
// quote gets a backslash before it, and backslashes before a double quote or before the
// closing quote are doubled. Anything else is returned unchanged.
std::string quote_command_line_arg(std::string_view arg);

}  // namespace ombrel::platform
