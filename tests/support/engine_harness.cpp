#include "support/engine_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "core/core_process.h"
#include "engine/blocking.h"
#include "engine/fallback.h"
#include "http/http_client.h"
#include "net/system_proxy.h"
#include "ombrel/common/json.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/tcp.h"
#include "store/log.h"
#include "store/settings_file.h"
#include "support/core_dirs.h"
#include "support/loopback_server.h"
#include "support/service_process.h"
#include "support/service_sandbox.h"

namespace ombrel::test {
namespace {

using namespace std::chrono_literals;

// What the address lookups answer: an address of the documentation range.
constexpr const char* kLookupReply =
    R"({"success":true,"ip":"198.51.100.7","country_code":"NL","city":"Amsterdam",)"
    R"("latitude":52.37,"longitude":4.89})";

}  // namespace

// ---- EngineRecorder

void EngineRecorder::publish_state(state::AppState& app) {
    Published p = app.with_lock([](state::StateInner& s) {
        return Published{std::string(state::status_text(s.status)), s.server_id, s.error,
                         state::shows_block(s)};
    });
    std::function<void(const Published&)> hook;
    {
        std::lock_guard lock(mutex_);
        published_.push_back(p);
        hook = on_publish;
    }
    RecordingHooks::publish_state(app);
    if (hook) hook(p);
}

std::vector<Published> EngineRecorder::published() const {
    std::lock_guard lock(mutex_);
    return published_;
}

std::vector<std::string> EngineRecorder::statuses() const {
    std::vector<std::string> out;
    for (const auto& p : published()) out.push_back(p.status);
    return out;
}

// ---- EngineHarness

EngineHarness::EngineHarness() : EngineHarness(Options{}) {}

EngineHarness::EngineHarness(Options options)
    : registry_dir_("OMBREL_REGISTRY_DIR", platform::path_to_utf8(box_ / "registry")),
      phone_book_("OMBREL_PHONEBOOK", std::nullopt),
      pipe_dir_("OMBREL_PIPE_DIR", platform::path_to_utf8(box_.path())),
      check_([this](const ReceivedRequest& request) {
          if (request.target.starts_with("/generate_204")) {
              std::lock_guard lock(check_mutex_);
              bool answer = !checks_to_answer_ || *checks_to_answer_ > 0;
              if (checks_to_answer_ && answer) --*checks_to_answer_;
              return ScriptedResponse{.status = answer ? 204u : 503u};
          }
          if (request.target.starts_with("/?lang="))
              return ScriptedResponse{.status = 200, .body = kLookupReply};
          return ScriptedResponse{.status = 404};
      }),
      server_log_(std::make_shared<store::LogBuffer>()),
      recorder_(std::make_shared<EngineRecorder>()) {
    saved_proxy_ = proxy_values_now();
    old_addresses_ = net::set_outside_addresses(
        {check_.url("/generate_204"), check_.url("/"), check_.url("/json")});

    if (options.fake_core) {
        core_dir_ = fake_core_dir(box_, *options.fake_core);
    } else {
        core_dir_ = shim_core_dir(box_);
        // The server side: a second real core on a port of its own.
        server_port_ = unused_loopback_port();
        auto server = core::start_core(core_dir_, loopback_server_config(server_port_), server_log_,
                                       "server");
        if (!server) throw std::runtime_error("the loopback server core: " + server.error());
        server_core_.emplace(std::move(server).value());
        if (!wait_for([&] { return platform::loopback_connects(server_port_, 1s); }))
            throw std::runtime_error("the loopback server core does not listen");
    }

    state::AppState::Init init;
    init.data_dir = box_ / "data";
    std::filesystem::create_directories(init.data_dir);
    init.core_dir = core_dir_;
    init.version = "0.2.11";
    init.log_ring = std::make_shared<store::LogBuffer>();
    init.settings = store::default_settings();
    // Settings' ports of their own, below the range the system hands out for outgoing
    // connections: a port from that range can be the local end of any program's connection
    // the moment the core binds it, and a core that cannot bind ends the attempt.
    init.settings.socks_port = settings_ports_[0];
    init.settings.http_port = settings_ports_[1];
    init.hooks = recorder_;
    created_.emplace(state::AppState::create(std::move(init)));
    io_ = std::make_unique<IoThreads>(3);
}

EngineHarness::~EngineHarness() {
    // What still runs on the blocking pool or the HTTP client's thread hands its completion
    // back to io_: it must still exist then. Waited for while io_'s threads run (a job may
    // need them); io_ waits once more for exchanges after its threads have ended.
    http::wait_for_exchanges();
    engine::wait_for_blocking_pool();
    io_.reset();
    service_.reset();
    net::set_outside_addresses(old_addresses_);
    try {
        put_proxy_values(saved_proxy_);
    } catch (const std::exception&) {
    }
}

UnboundedReceiver<state::FailoverRequest> EngineHarness::take_failover_receiver() {
    return std::move(created_->failover_rx);
}

store::Server EngineHarness::server(std::string id, std::string country, bool live, bool lte) {
    store::Server s;
    s.remark = "remark " + id;
    s.name = "Name " + id;
    s.id = std::move(id);
    s.country = std::move(country);
    s.lte = lte;
    s.protocol = "vless";
    s.outbound = json::CompactValue(
        loopback_vless_outbound(live && server_port_ ? server_port_ : silent_.port()));
    return s;
}

void EngineHarness::set_servers(std::vector<store::Server> servers) {
    store::Subscription sub;
    sub.url = kSecretLink;
    sub.info.title = "Test";
    sub.servers = std::move(servers);
    state().with_lock([&](state::StateInner& s) { s.subscription = std::move(sub); });
}

void EngineHarness::settings(const std::function<void(store::Settings&)>& change) {
    state().with_lock([&](state::StateInner& s) { change(s.settings); });
}

void EngineHarness::answer_checks(std::size_t n) {
    std::lock_guard lock(check_mutex_);
    checks_to_answer_ = n;
}

std::size_t EngineHarness::check_requests() const {
    std::size_t n = 0;
    for (const auto& r : check_.requests()) n += r.target.starts_with("/generate_204");
    return n;
}

void EngineHarness::set_user_proxy(const ProxyValues& values) {
    put_proxy_values(values);
}

ProxyValues EngineHarness::proxy_now() const {
    return proxy_values_now();
}

std::optional<store::Settings> EngineHarness::saved_settings() const {
    auto text = box_.read("data/settings.json");
    if (!text) return std::nullopt;
    auto settings = store::settings_from_json(*text);
    if (!settings) return std::nullopt;
    return std::move(settings).value();
}

FakeService& EngineHarness::fake_service(FakeService::Script script) {
    fake_service_ = std::make_unique<FakeService>(std::move(script));
    return *fake_service_;
}

ServiceStandIn& EngineHarness::service_stand_in(ServiceStandIn::Options options) {
    stand_in_ = std::make_unique<ServiceStandIn>(options);
    return *stand_in_;
}

void EngineHarness::service_limits(std::chrono::milliseconds request,
                                   std::chrono::milliseconds start) {
    svc::ServiceAccess access = svc::service_access();
    access.request_limit = request;
    access.start_limit = start;
    access.hello_limit = std::min(access.hello_limit, request);
    svc::set_service_access(std::move(access));
}

Result<void> EngineHarness::connect(std::vector<std::string> exclude,
                                    std::optional<std::string> server_id,
                                    std::optional<std::string> group, bool from_failover) {
    auto app = created_->state;
    return io_->run(
        [=]() {
            return engine::connect_with_fallback(app, exclude, server_id, group, from_failover);
        },
        std::chrono::minutes(1));
}

std::vector<std::string> EngineHarness::log_messages(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : state().log_ring->lines()) {
        // "YYYY-MM-DD HH:MM:SSZ " comes first.
        std::string message = line.size() > 21 ? line.substr(21) : line;
        if (message.starts_with(prefix)) out.push_back(std::move(message));
    }
    return out;
}

std::string EngineHarness::log_text() const {
    std::string text;
    for (const auto& line : state().log_ring->lines()) text += line + "\n";
    for (const auto& line : server_log_->lines()) text += line + "\n";
    return text;
}

Published EngineHarness::record() const {
    return state().with_lock([](state::StateInner& s) {
        return Published{std::string(state::status_text(s.status)), s.server_id, s.error,
                         state::shows_block(s)};
    });
}

}  // namespace ombrel::test
