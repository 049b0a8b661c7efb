#pragma once
// A sandbox install folder for the tunnel service: the program-files folder points into a
// temporary folder (see ScopedProgramFiles), the fake sing-box sits in the install folder as
// sing-box[.exe], and the fake's records and the service log can be read back.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "ombrel/platform/pipe.h"
#include "ombrel/platform/process.h"

#include "support/program_files.h"
#include "support/sandbox.h"

namespace ombrel::test {

class ServiceSandbox {
  public:
    // Where the install folder goes: under the temporary folder, which every process of
    // the test sees as the program-files folder, or under the program-files folder as it
    // is (under Wine the prefix's own, which belongs to the test checkout); the folder
    // "Ombrel" there is emptied first and removed at the end.
    enum class Base { sandbox, program_files };

    explicit ServiceSandbox(Base base = Base::sandbox);
    ~ServiceSandbox();
    ServiceSandbox(const ServiceSandbox&) = delete;
    ServiceSandbox& operator=(const ServiceSandbox&) = delete;

    const std::filesystem::path& install_dir() const { return install_dir_; }
    const Sandbox& sandbox() const { return sandbox_; }

    // One record per start of the fake sing-box, oldest first:
    // {"args":[...],"config":text or null,"cwd":text,"pid":number}.
    std::vector<nlohmann::json> runs() const;
    // Whether the fake sing-box started last is up: recorded and still running. It stands
    // for the TUN adapter, which a real sing-box makes soon after its start and which goes
    // with it.
    bool singbox_up() const;
    // Steers the next starts of the fake ("exit=1", "exit=0\ndelay_ms=200"); "" clears.
    void control(const std::string& lines) const;
    // The whole service log, or "" when there is none.
    std::string log() const;
    // Whether the log has a line "{seconds} {message}".
    bool logged(const std::string& message) const;

  private:
    Sandbox sandbox_;
    std::optional<ScopedProgramFiles> program_files_;
    ScopedEnv pipe_dir_;                // the Linux sockets live in the sandbox too
    std::filesystem::path owned_root_;  // removed at the end (program_files base only)
    std::filesystem::path install_dir_;
};

// Stands for the open filtering engine of an armed kill switch (wrapped in a WfpEngine):
// counts the blocks lifted when it goes.
class CountedLift {
  public:
    explicit CountedLift(std::atomic<int>* lifted) : lifted_(lifted) {}
    CountedLift(CountedLift&& o) noexcept : lifted_(std::exchange(o.lifted_, nullptr)) {}
    CountedLift& operator=(CountedLift&&) = delete;
    ~CountedLift() {
        if (lifted_) ++*lifted_;
    }

  private:
    std::atomic<int>* lifted_;
};

// Starts the service program (the built one unless another copy is named) with these
// arguments; throws when it cannot be started.
platform::Process start_service_program(std::vector<std::string> args,
                                        const std::filesystem::path& program = service_exe());

// The program's exit code once it has ended, waiting at most `limit`; nullopt when it is
// still running then (it is left running) or cannot be waited for.
std::optional<std::uint32_t> exit_code(platform::Process& program,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));

// A blocking line-by-line pipe client, as the desktop client talks to the service. Its
// executor must be run by threads of its own (IoThreads): a read waits on them, for a
// limited time.
class LineClient {
  public:
    // Connects, retrying for a while: between two instances the pipe is briefly busy (or,
    // under Wine, missing), and a service that was just started needs a moment.
    LineClient(const boost::asio::any_io_executor& ex, const std::string& name);

    void send(std::string_view bytes);
    // The next line without its "\n"; nullopt when the other side closed the connection.
    // Throws when neither happens within the limit.
    std::optional<std::string> read_line(
        std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Sends a request line and reads its reply; throws when no reply comes.
    std::string ask(std::string_view request_line);
    void close();

  private:
    std::optional<platform::PipeStream> stream_;
    std::string pending_;
};

}  // namespace ombrel::test
