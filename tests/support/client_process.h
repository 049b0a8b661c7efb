#pragma once
// The client as a real process for tests: "ombrel --no-window" with every outside place it
// touches inside a sandbox (ClientSandbox), driven over its page transport as the page
// drives it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ombrel/common/json.h"
#include "ombrel/platform/process.h"
#include "support/client_sandbox.h"
#include "support/page_client.h"

namespace ombrel::test {

struct ClientProcessOptions {
    // The sandbox folder under which the client keeps everything.
    std::filesystem::path home;
    // The folder of the program and its resources ("xray", "service"); the built client is
    // linked in as "ombrel" there. Empty: the built client is run where it lies.
    std::filesystem::path program_dir;
    // A client program file run as it lies, among its own resources (a packaged folder);
    // when given, program_dir is not used.
    std::filesystem::path program;
    // Variables added to the client's environment.
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;  // after "--no-window"
};

// The reply to one call: {"ok": true, "value": V} or {"ok": false, "error": TEXT}.
struct CallReply {
    bool ok = false;
    json::Value value;  // the result, or the error text
    std::string error() const { return value.is_string() ? value.get<std::string>() : ""; }
};

class ClientProcess {
  public:
    // Starts the client and connects to its page (the address it prints, then the cookie);
    // throws when either does not happen within the limit.
    explicit ClientProcess(ClientProcessOptions options,
                           std::chrono::milliseconds limit = std::chrono::seconds(30));
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint32_t pid() const { return process_->pid(); }

    // Asks for an event's deliveries from now on.
    void listen(const std::string& event);
    // Calls a command and waits for its reply; events arriving meanwhile are kept. nullopt
    // when no reply came within the limit.
    std::optional<CallReply> call(const std::string& name, json::Value args = json::Value::object(),
                                  std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Every event received so far, in order: (name, payload).
    const std::vector<std::pair<std::string, json::Value>>& events() const { return events_; }
    // Reads events until the predicate holds on the list, or the limit passes.
    bool wait_events(const std::function<bool(const std::vector<std::pair<std::string, json::Value>>&)>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The exit code once the process has ended within the limit.
    std::optional<std::uint32_t> wait_exit(std::chrono::milliseconds limit);

  private:
    std::optional<json::Value> next(std::chrono::steady_clock::time_point deadline);

    std::optional<ClientSandbox> sandbox_;
    std::optional<platform::Process> process_;
    std::uint16_t port_ = 0;
    std::optional<PageSocket> socket_;
    std::int64_t next_id_ = 1;
    std::map<std::int64_t, json::Value> replies_;
    std::vector<std::pair<std::string, json::Value>> events_;
};

}  // namespace ombrel::test
