#include "support/app_harness.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "app/commands.h"
#include "app/publication.h"
#include "engine/blocking.h"
#include "engine/fallback.h"
#include "engine/tunnel_check.h"
#include "http/http_client.h"
#include "shell/ipc.h"
#include "store/log.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

namespace ombrel::test {

void RecordingPage::emit(std::string_view event, const json::Value& payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
}

std::vector<std::pair<std::string, json::Value>> RecordingPage::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<json::Value> RecordingPage::payloads(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<json::Value> out;
    for (const auto& [name, payload] : events_)
        if (name == event) out.push_back(payload);
    return out;
}

LoopThreads::LoopThreads(int threads) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

LoopThreads::~LoopThreads() {
    stop();
}

void LoopThreads::stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

platform::RgbaImage tiny_icon() {
    return platform::RgbaImage{1, 1, {10, 11, 17, 255}};
}

AppHarness::AppHarness(const std::filesystem::path& data_dir, AppHarnessOptions options)
    : page_(std::make_shared<RecordingPage>()) {
    const std::string nowhere = "127.0.0.1:" + std::to_string(unused_loopback_port());
    outside_before_ = net::set_outside_addresses({"http://" + nowhere + "/generate_204",
                                                  "http://" + nowhere + "/",
                                                  "http://" + nowhere + "/json",
                                                  {nowhere}});
    app::AppOptions app_options;
    app_options.context.product_name = "Ombrel";
    app_options.context.version = "0.2.11";
    app_options.context.identifier = "app.ombrel.client";
    app_options.context.default_window_icon = tiny_icon();
    app_options.context.updater.install_mode = "passive";  // as the manifest has it
    app_options.main = main_.executor();
    app_options.runtime = runtime_.executor();
    app_options.page = page_;
    // Never a relative path: the service program is looked for there.
    app_options.resource_dir = options.resource_dir.empty() ? data_dir / "resources" : options.resource_dir;
    app_options.no_window = true;
    if (!options.system_proxy) app_options.proxy = &proxy_;
    app_options.fetch = options.fetch;
    app_options.request_exit = [this](int code) {
        std::lock_guard lock(mutex_);
        exits_.push_back(code);
    };
    app_ = std::make_shared<app::App>(std::move(app_options));

    state::AppState::Init init;
    init.data_dir = data_dir;
    init.device = store::DeviceInfo{"0123456789abcdef0123456789abcdef", "10.0.19045", "TEST-PC"};
    init.core_dir = options.core_dir;
    init.version = "0.2.11";
    init.log_ring = std::make_shared<store::LogBuffer>();
    init.settings = std::move(options.settings);
    init.subscription = std::move(options.subscription);
    init.hooks = std::make_shared<app::ShellHooks>(app_);
    auto created = state::AppState::create(std::move(init));
    state_ = created.state;
    presence_rx_.emplace(std::move(created.presence_rx));
    app_->manage(state_);
    if (options.failover_loop)
        boost::asio::co_spawn(runtime_.executor(),
                              engine::failover_loop(state_, std::move(created.failover_rx)),
                              boost::asio::detached);
    if (options.tunnel_check)
        boost::asio::co_spawn(runtime_.executor(),
                              engine::tunnel_check_loop(state_, {*options.tunnel_check}),
                              boost::asio::detached);

    if (options.tray) {
        on_main([&] {
            platform::TrayOptions tray;
            tray.id = "main";
            tray.icon = tiny_icon();
            tray.menu = {{"show", "show"}, {"toggle", "toggle"}, {"", ""}, {"quit", "quit"}};
            auto built = app_->build_tray(std::move(tray));
            if (built)
                state_->with_tray_items([&](std::optional<state::TrayItems>& items) {
                    items = state::TrayItems{*built};
                });
        });
    }
}

AppHarness::~AppHarness() {
    main_.stop();
    runtime_.stop();
    // A job still on the process-wide blocking pool (an attempt's clean-up, say), or an HTTP
    // exchange still running on the client's background thread (an address lookup that a
    // command started and did not wait for), hands its completion back to these loops: they
    // must still exist then. Else it lands on freed memory, often the next harness's loop at
    // the same address.
    http::wait_for_exchanges();
    engine::wait_for_blocking_pool();
    app_->shut_down();
    net::set_outside_addresses(std::move(outside_before_));
}

void AppHarness::on_main(const std::function<void()>& fn) {
    std::promise<void> done;
    boost::asio::post(main_.executor(), [&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

std::shared_ptr<SentCall> AppHarness::send(const std::string& name, json::Value args) {
    auto sent = std::make_shared<SentCall>();
    on_main([&] {
        shell::Invocation call{name, std::move(args), shell::Reply(1, [sent](std::string message) {
                                   std::lock_guard lock(sent->mutex);
                                   sent->messages.push_back(std::move(message));
                               })};
        sent->handled = app::invoke_handler(app_, call);
    });
    return sent;
}

Answer AppHarness::answer(const std::shared_ptr<SentCall>& sent, std::chrono::milliseconds limit) {
    Answer answer;
    answer.handled = sent->handled;
    auto count = [&] {
        std::lock_guard lock(sent->mutex);
        return sent->messages.size();
    };
    answer.answered = wait_for([&] { return count() > 0; }, limit);
    // A second answer would be a fault; give it a moment to show.
    if (answer.answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(sent->mutex);
    answer.answers = static_cast<int>(sent->messages.size());
    if (!sent->messages.empty()) {
        json::Value message = *json::parse(sent->messages.front());
        answer.ok = message.at("ok").get<bool>();
        answer.value = answer.ok ? message.at("value") : message.at("error");
    }
    return answer;
}

Answer AppHarness::call(const std::string& name, json::Value args,
                        std::chrono::milliseconds limit) {
    return answer(send(name, std::move(args)), limit);
}

bool AppHarness::settle(std::chrono::milliseconds limit) {
    // A latency pass may run on its own, started by the engine (after a refresh).
    return wait_for([&] {
        return app_->tasks_running() == 0 &&
               !state_->with_lock([](state::StateInner& s) { return s.pinging; });
    }, limit);
}

std::vector<int> AppHarness::exit_requests() const {
    std::lock_guard lock(mutex_);
    return exits_;
}

std::vector<std::string> AppHarness::log_lines() const {
    return state_->log_ring->lines();
}

}  // namespace ombrel::test
