#include "ombrel/platform/process.h"

namespace ombrel::platform {

std::optional<ProcessPipe> Process::take_stdin() {
    return std::exchange(pipes_.in, std::nullopt);
}
std::optional<ProcessPipe> Process::take_stdout() {
    return std::exchange(pipes_.out, std::nullopt);
}
std::optional<ProcessPipe> Process::take_stderr() {
    return std::exchange(pipes_.err, std::nullopt);
}
std::optional<ProcessPipe> Process::take_control_in() {
    return std::exchange(pipes_.control_in, std::nullopt);
}
std::optional<ProcessPipe> Process::take_control_out() {
    return std::exchange(pipes_.control_out, std::nullopt);
}

// Both systems' waits are wait_for: a look without waiting, and an endless wait in long
// slices (a slice ends before Windows' INFINITE would).
Result<std::optional<std::uint32_t>> Process::try_wait() {
    return wait_for({});
}

Result<std::uint32_t> Process::wait() {
    for (;;) {
        auto exited = wait_for(std::chrono::hours(24));
        if (!exited) return std::move(exited).take_error();
        if (*exited) return **exited;
    }
}

std::string quote_command_line_arg(std::string_view arg) {
    bool needs_quotes = arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
    if (!needs_quotes) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a double quote follows them.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');  // they stand before the closing quote
    out += '"';
    return out;
}

}  // namespace ombrel::platform
