#pragma once
// The Xray core as a child process: started from the core folder with its configuration on
// standard input, its output copied line by line into the application log, bound to the
// client's lifetime, and stopped again.
//
// The core never outlives the client: the process facility puts every child in one
// kill-on-close job object (Windows) or gives it the parent-death signal (Linux).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/core_child.h"
#include "ombrel/common/json.h"
#include "ombrel/platform/process.h"
#include "ombrel/common/result.h"

namespace ombrel::store {
class LogBuffer;
}

namespace ombrel::core {

// The core's process as start_core starts it, before its output is piped: the program,
// its arguments, environment and folder, and standard input to take the configuration.
platform::ProcessOptions core_process_options(const std::filesystem::path& core_dir);

// Runs "{core_dir}/xray.exe run -c stdin:" ("xray" on Linux) in the core folder, with the
// client's environment plus XRAY_LOCATION_ASSET = the core folder (its geo data lie there)
// and no console window. Each output stream gets a plain thread that logs its lines as
// "[{tag}] {line}" (see pump_child_output) and hands them to the child's output() until the
// stream ends; then the configuration is
// written to standard input as compact JSON and standard input is closed. A failed write is
// ignored: the core then meets an incomplete configuration and exits.
// Error: "core_start:{OS error text}" when the process cannot be started.
Result<CoreChild> start_core(const std::filesystem::path& core_dir, const json::Value& config,
                             std::shared_ptr<store::LogBuffer> log, std::string_view tag);
// The same with the configuration already written as JSON text.
Result<CoreChild> start_core_with_text(const std::filesystem::path& core_dir,
                                       const std::string& config,
                                       std::shared_ptr<store::LogBuffer> log, std::string_view tag);

// Ends the core (exit code 1 on Windows) and waits for it without a time limit, then
// releases it. Errors are ignored; a core that has already ended is no error.
void stop_core(CoreChild child);

// Ends the core that the hold refers to, without waiting. Errors are ignored; a core that has
// already ended is left alone.
void kill_process(const PendingCore& core);

// The body of one output thread: reads the stream to its end and writes every line to the
// log as "[{tag}] {line}" (write_log_line), and to `output` when given. A line ends at a line
// feed; the line feed and a carriage return right before it are dropped; bytes after the
// last line feed are a last line. Bytes that are not UTF-8 are logged as U+FFFD and the
// stream is read on. A read error ends the thread at once. A line longer than the log keeps
// is cut where the log cuts it, without holding the rest in memory. `output` learns that the
// stream has ended, whichever way it ends.
void pump_child_output(std::string tag, std::shared_ptr<store::LogBuffer> log,
                       platform::ProcessPipe stream, std::shared_ptr<CoreOutput> output = nullptr);

}  // namespace ombrel::core
