#pragma once
// A whole connection engine on loopback, for the tests of connecting, disconnecting and
// failing over and of the tasks that watch a connection:
//   - an application state over a sandbox data folder whose core is either the real one
//     (Debian's v2ray behind the shim; host only) or the fake core following a script;
//   - a VLESS server on loopback (a second real core) for servers that answer, and a port
//     where nothing listens for servers that do not;
//   - a loopback endpoint that answers the connectivity check with 204 (switchable) and
//     the address lookups with a fixed address;
//   - the per-user registry: the Linux stand-in's file in the sandbox, or Wine's own, whose
//     Internet store::Settings values are put back at the end;
//   - the service: a stand-in the test scripts (FakeService), or the real service program in
//     its foreground mode with the fake sing-box, in a network namespace of its own (host,
//     root);
//   - a recording of what the engine published, emitted and notified, in order.
// Everything it starts ends with it. store::Settings start from the defaults with SOCKS and HTTP
// ports that were free a moment ago, so that tests running side by side do not meet.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/core_child.h"
#include "net/probes.h"
#include "ombrel/common/json.h"
#include "ombrel/common/result.h"
#include "ombrel/platform/registry.h"
#include "state/state.h"
#include "support/app_state.h"
#include "support/async.h"
#include "support/fake_service.h"
#include "support/service_stand_in.h"
#include "support/loopback_http.h"
#include "support/loopback_server.h"
#include "support/proxy_registry.h"
#include "support/sandbox.h"
#include "svc/service_client.h"

namespace ombrel::test {

class ServiceSandbox;
class ServiceProcess;

// One publication as the page would have seen it.
struct Published {
    std::string status;  // "off", "connecting", "on", "error"
    std::optional<std::string> server_id;
    std::optional<std::string> error;
    bool blocked = false;
    bool operator==(const Published&) const = default;
};

// Hooks that record every publication with the connection record at that moment, besides
// the events and notifications that RecordingHooks keeps.
class EngineRecorder : public RecordingHooks {
  public:
    void publish_state(state::AppState& app) override;

    std::vector<Published> published() const;
    // The statuses of the publications, in order.
    std::vector<std::string> statuses() const;

    // Called with each publication after it was recorded (on the publishing thread, the
    // state lock released); a test may act on the state there.
    std::function<void(const Published&)> on_publish;

  private:
    mutable std::mutex mutex_;
    std::vector<Published> published_;
};

// The four Internet store::Settings values the system proxy is made of; nullopt: missing.
using ProxyValues = std::map<std::string, std::optional<platform::RegValue>>;

class EngineHarness {
  public:
    struct Options {
        // The client's core: the fake core following this script (see tests/fakes/
        // fake_core.cpp), or, without one, the real core (host only).
        std::optional<json::Value> fake_core;
    };

    EngineHarness();
    explicit EngineHarness(Options options);
    ~EngineHarness();
    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;

    std::shared_ptr<state::AppState> app() const { return created_->state; }
    state::AppState& state() const { return *created_->state; }
    EngineRecorder& recorder() const { return *recorder_; }
    IoThreads& io() { return *io_; }
    const Sandbox& sandbox() const { return box_; }
    const std::filesystem::path& core_dir() const { return core_dir_; }
    // The receiving end of the failover channel, for a test that runs the failover loop.
    UnboundedReceiver<state::FailoverRequest> take_failover_receiver();

    // A server whose outbound leads to the loopback VLESS server (`live`, real core only),
    // or to a port that closes every connection at once. Remark "remark {id}", name "Name {id}",
    // protocol "vless".
    store::Server server(std::string id, std::string country, bool live, bool lte = false);
    // Stores a subscription of these servers (its link is kSecretLink).
    void set_servers(std::vector<store::Server> servers);
    static constexpr const char* kSecretLink = "https://sub.example/s/9f2c4e7d1b";
    // Changes the settings under the state lock.
    void settings(const std::function<void(store::Settings&)>& change);

    // The next n connectivity checks are answered with 204 and every later one with 503;
    // at first every check is answered.
    void answer_checks(std::size_t n);
    // Requests to the connectivity check so far.
    std::size_t check_requests() const;

    // The user's proxy values, written into the registry; and the values now.
    void set_user_proxy(const ProxyValues& values);
    ProxyValues proxy_now() const;
    // The settings saved in the data folder, or nullopt when there are none.
    std::optional<store::Settings> saved_settings() const;

    // The service: a stand-in on the pipe answering from the script, or the real service
    // program with the fake sing-box (host, root; false when it cannot run here). The access
    // the engine uses trusts the pipe's server; service_limits shortens its time limits (the
    // questions' own limit no longer than a request's).
    FakeService& fake_service(FakeService::Script script);
    // The stand-in that keeps the tunnel's state and the order of what it did.
    ServiceStandIn& service_stand_in(ServiceStandIn::Options options = {});
    bool real_service();
    ServiceSandbox& service_sandbox() const { return *service_box_; }
    void service_limits(std::chrono::milliseconds request, std::chrono::milliseconds start);

    // The chooser, run to its end on the harness's runtime (throws after a minute).
    Result<void> connect(std::vector<std::string> exclude = {},
                         std::optional<std::string> server_id = std::nullopt,
                         std::optional<std::string> group = std::nullopt,
                         bool from_failover = false);

    // The client's own log lines without their time stamps, oldest first; with a prefix,
    // only those that begin with it.
    std::vector<std::string> log_messages(const std::string& prefix = "") const;
    // The log as one text, for failure messages.
    std::string log_text() const;

    // The connection record now.
    Published record() const;

  private:
    Sandbox box_;
    ClaimedPorts settings_ports_{2};  // the settings' ports, which the cores bind
    ScopedEnv registry_dir_;
    ScopedEnv phone_book_;
    ScopedEnv pipe_dir_;
    TrustedServicePipe trusted_;
    ProxyValues saved_proxy_;
    std::mutex check_mutex_;
    std::optional<std::size_t> checks_to_answer_;  // none: all
    LoopbackHttpServer check_;
    net::OutsideAddresses old_addresses_;
    std::filesystem::path core_dir_;
    std::shared_ptr<store::LogBuffer> server_log_;
    std::optional<core::CoreChild> server_core_;
    std::uint16_t server_port_ = 0;
    // Where the servers that do not answer lead: a port that takes every connection and
    // closes it at once, so that a core gives up on them at once (on a port where nothing
    // listens, it would retry for seconds).
    LoopbackServer silent_{
        [](boost::asio::ip::tcp::socket) -> boost::asio::awaitable<void> { co_return; }};
    std::unique_ptr<ServiceSandbox> service_box_;
    std::unique_ptr<ServiceProcess> service_;
    std::unique_ptr<FakeService> fake_service_;
    std::unique_ptr<ServiceStandIn> stand_in_;
    std::shared_ptr<EngineRecorder> recorder_;
    std::optional<state::AppState::Created> created_;
    std::unique_ptr<IoThreads> io_;  // last: stopped first, before the state goes
};

// What this process holds now (Linux): its child processes (zombies included), its
// threads, and its open sockets (pipe connections to the service among them).
std::size_t child_process_count();
std::size_t thread_count();
std::size_t open_socket_count();

}  // namespace ombrel::test
