#include "core/core_process.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "ombrel/platform/paths.h"
#include "store/log.h"

namespace ombrel::core {
namespace {

// Longer lines are cut by the log anyway; one byte more makes the log mark the cut.
constexpr std::size_t kMaxLineBytes = store::kMaxLogMessageBytes + 1;

void log_line(const std::string& tag, const std::shared_ptr<store::LogBuffer>& log,
              const std::shared_ptr<CoreOutput>& output, std::string_view line) {
    if (output) output->line(line);
    std::string message;
    message.reserve(tag.size() + 3 + line.size());
    message.append("[").append(tag).append("] ").append(line);
    store::write_log_line(log, std::move(message));
}

// A thread that cannot be had leaves that stream unread; the core runs on all the same.
void start_pump(std::string_view tag, const std::shared_ptr<store::LogBuffer>& log,
                std::optional<platform::ProcessPipe> stream,
                const std::shared_ptr<CoreOutput>& output) {
    if (stream) {
        try {
            std::thread(pump_child_output, std::string(tag), log, std::move(*stream), output)
                .detach();
            return;
        } catch (const std::system_error&) {
        }
    }
    output->stream_ended();
}

}  // namespace

platform::ProcessOptions core_process_options(const std::filesystem::path& core_dir) {
    platform::ProcessOptions options;
    options.program = core_dir / platform::exe_name("xray");
    options.args = {"run", "-c", "stdin:"};
    options.env = {{"XRAY_LOCATION_ASSET", platform::path_to_utf8(core_dir)}};
    options.working_dir = core_dir;
    options.stdin_mode = platform::StdioMode::pipe;
    return options;
}

Result<CoreChild> start_core(const std::filesystem::path& core_dir, const json::Value& config,
                             std::shared_ptr<store::LogBuffer> log, std::string_view tag) {
    return start_core_with_text(core_dir, json::to_compact(config), std::move(log), tag);
}

Result<CoreChild> start_core_with_text(const std::filesystem::path& core_dir,
                                       const std::string& config,
                                       std::shared_ptr<store::LogBuffer> log, std::string_view tag) {
    platform::ProcessOptions options = core_process_options(core_dir);
    options.stdout_mode = platform::StdioMode::pipe;
    options.stderr_mode = platform::StdioMode::pipe;
    auto process = platform::Process::spawn(options);
    if (!process) return make_error("core_start:" + process.error());

    auto input = process->take_stdin();
    // The readers run before the configuration is written, so that a core that prints much
    // before it reads can never leave both sides waiting on a full pipe.
    auto output = std::make_shared<CoreOutput>(2);
    start_pump(tag, log, process->take_stdout(), output);
    start_pump(tag, log, process->take_stderr(), output);
    if (input) {
        (void)input->write_all(config);
        input->close();
    }
    return CoreChild(std::move(process).value(), std::move(output));
}

void stop_core(CoreChild child) {
    child.stop();
}

void kill_process(const PendingCore& core) {
    core.kill();
}

void pump_child_output(std::string tag, std::shared_ptr<store::LogBuffer> log,
                       platform::ProcessPipe stream, std::shared_ptr<CoreOutput> output) {
    // Told on every way out, a read error included.
    struct Ended {
        const std::shared_ptr<CoreOutput>& output;
        ~Ended() {
            if (output) output->stream_ended();
        }
    } ended{output};
    std::array<char, 8192> buffer;
    std::string line;
    bool cut = false;  // the current line has outgrown kMaxLineBytes; its rest is skipped
    for (;;) {
        auto n = stream.read_some(buffer);
        if (!n) return;  // a read error ends the thread; the pipe closes with the stream
        if (*n == 0) break;
        std::string_view bytes(buffer.data(), *n);
        while (!bytes.empty()) {
            auto end = bytes.find('\n');
            std::string_view piece = bytes.substr(0, end);
            if (!cut) {
                line.append(piece.substr(0, kMaxLineBytes - std::min(line.size(), kMaxLineBytes)));
                cut = line.size() >= kMaxLineBytes;
            }
            if (end == std::string_view::npos) break;
            if (!cut && !line.empty() && line.back() == '\r') line.pop_back();
            log_line(tag, log, output, line);
            line.clear();
            cut = false;
            bytes.remove_prefix(end + 1);
        }
    }
    if (!line.empty()) log_line(tag, log, output, line);
    stream.close();
}

}  // namespace ombrel::core
