#pragma once
// The application shell in a test: an App as the set-up leaves it (the state registered with
// the shell's hooks), with a main loop and a runtime of their own, a page transport that
// records what is emitted, a recorded system proxy, and a way to call the page's commands.
// The outside addresses (the connectivity check, the address lookups, the direct endpoints)
// lead to a loopback port where nothing listens for the harness's life.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app.h"
#include "net/probes.h"
#include "ombrel/common/json.h"
#include "shell/page_server.h"
#include "state/state.h"
#include "store/records.h"
#include "subscription/fetch.h"
#include "support/fake_proxy_platform.h"

namespace ombrel::test {

// A page transport with no socket: every emit is recorded in order.
class RecordingPage : public shell::PageServer {
  public:
    std::uint16_t port() const override { return 0; }
    std::string origin() const override { return "http://127.0.0.1:0"; }
    std::string page_url() const override { return origin() + "/"; }
    void emit(std::string_view event, const json::Value& payload) override;
    std::size_t pages() const override { return 0; }
    void set_window(shell::Window*) override {}
    void stop() override {}

    std::vector<std::pair<std::string, json::Value>> events() const;
    // The payloads of one event, in order.
    std::vector<json::Value> payloads(std::string_view event) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, json::Value>> events_;
};

// An io_context run by its own threads until the owner ends.
class LoopThreads {
  public:
    explicit LoopThreads(int threads);
    ~LoopThreads();
    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    // Ends the threads; what was queued and not run is destroyed with the io_context.
    void stop();

  private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

struct Answer {
    bool handled = false;  // the dispatcher knew the command
    bool answered = false; // an answer came within the time limit
    int answers = 0;       // how many answers came (a call is answered once)
    bool ok = false;
    json::Value value;     // the result, or the error text as a JSON string
    std::string error() const { return value.is_string() ? value.get<std::string>() : ""; }
};

struct AppHarnessOptions {
    store::Settings settings = store::default_settings();
    std::optional<store::Subscription> subscription;
    std::filesystem::path core_dir;
    std::filesystem::path resource_dir;
    // Builds the tray as the set-up does (the recorded tray on the host).
    bool tray = false;
    // The system's proxy platform (on the host, the registry stand-in that the engine also
    // writes) instead of the recording one.
    bool system_proxy = false;
    // The settings of subscription downloads (a test authority, say).
    subscription::FetchSettings fetch;
    // Runs the failover loop on the runtime, as the set-up does.
    bool failover_loop = false;
    // Runs the tunnel check on the runtime, as the set-up does, at this period.
    std::optional<std::chrono::milliseconds> tunnel_check;
};

// A call sent and not yet waited for.
struct SentCall {
    std::mutex mutex;
    std::vector<std::string> messages;
    bool handled = false;
};

class AppHarness {
  public:
    AppHarness(const std::filesystem::path& data_dir, AppHarnessOptions options = {});
    ~AppHarness();

    app::App& app() { return *app_; }
    const std::shared_ptr<app::App>& shared_app() { return app_; }
    state::AppState& state() { return *state_; }
    RecordingPage& page() { return *page_; }
    FakeProxyPlatform& proxy() { return proxy_; }
    LatestReceiver<state::Presence>& presence() { return *presence_rx_; }

    // Calls a command through the dispatcher on the main loop and waits for its answer (and
    // a little longer, to see a second one).
    Answer call(const std::string& name, json::Value args = json::Value::object(),
                std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The same in two halves: the call dispatched on the main loop (returns once its handler
    // has run there), and its answer waited for.
    std::shared_ptr<SentCall> send(const std::string& name,
                                   json::Value args = json::Value::object());
    Answer answer(const std::shared_ptr<SentCall>& sent,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until every task the client spawned has ended and no latency pass runs; false
    // after the limit.
    bool settle(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Runs fn on the main loop and waits for it.
    void on_main(const std::function<void()>& fn);
    // The exit codes the shell was asked for.
    std::vector<int> exit_requests() const;
    // The log ring's lines.
    std::vector<std::string> log_lines() const;

  private:
    FakeProxyPlatform proxy_;
    net::OutsideAddresses outside_before_;
    std::shared_ptr<RecordingPage> page_;
    LoopThreads main_{1};
    LoopThreads runtime_{2};
    std::shared_ptr<app::App> app_;
    std::shared_ptr<state::AppState> state_;
    std::optional<LatestReceiver<state::Presence>> presence_rx_;
    mutable std::mutex mutex_;
    std::vector<int> exits_;
};

// A 1-pixel icon, enough for a tray.
platform::RgbaImage tiny_icon();

}  // namespace ombrel::test
