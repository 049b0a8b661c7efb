#include "app/commands.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "app/app.h"
#include "app/async_commands.h"
#include "app/diagnostics.h"
#include "app/publication.h"
#include "app/settings_patch.h"
#include "app/snapshot.h"
#include "app/updates.h"
#include "app/window_handlers.h"
#include "engine/blocking.h"
#include "engine/disconnect.h"
#include "engine/persist.h"
#include "engine/system_proxy_state.h"
#include "engine/system_side.h"
#include "net/system_proxy.h"
#include "ombrel/common/json_stream.h"
#include "ombrel/common/seams.h"
#include "state/state.h"
#include "store/log.h"

namespace ombrel::app {
namespace {

using shell::Invocation;
using shell::Reply;

// ---- Arguments, checked before a body runs -------------------------------------------------

std::string describe(const json::Value& value) {
    json::ValueReader reader(value);
    json::Token token;
    (void)reader.next(token);
    return json::describe(token);
}

Error argument_error(const Invocation& call, std::string_view key, const std::string& why) {
    return make_error("invalid args `" + std::string(key) + "` for command `" + call.name +
                      "`: " + why);
}

const json::Value* argument(const Invocation& call, std::string_view key) {
    return call.args.is_object() ? json::member(call.args, key) : nullptr;
}

Result<json::Value> value_argument(const Invocation& call, std::string_view key) {
    const json::Value* value = argument(call, key);
    if (!value)
        return argument_error(call, key,
                              "command " + call.name + " missing required key " + std::string(key));
    return *value;
}

Result<std::string> text_argument(const Invocation& call, std::string_view key) {
    auto value = value_argument(call, key);
    if (!value) return std::move(value).take_error();
    if (!value->is_string())
        return argument_error(call, key,
                              "invalid type: " + describe(*value) + ", expected a string");
    return value->get<std::string>();
}

// A text or null; a missing key counts as null.
Result<std::optional<std::string>> optional_text_argument(const Invocation& call,
                                                          std::string_view key) {
    const json::Value* value = argument(call, key);
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string())
        return argument_error(call, key,
                              "invalid type: " + describe(*value) + ", expected a string");
    return std::optional<std::string>(value->get<std::string>());
}

// ---- The synchronous bodies, on the main thread --------------------------------------------

void get_state(App& app, Reply reply) {
    reply.resolve(ui_snapshot(app.state()));
}

void get_logs_command(App& app, Reply reply) {
    json::Value lines = json::Value::array();
    for (auto& line : get_logs(app.state(), log_sources(app.proxy_platform())))
        lines.push_back(std::move(line));
    reply.resolve(std::move(lines));
}

// ---- The bodies that end the connection: decided on the main thread as the call arrives,
// finished on the blocking pool (docs/command-order.md) ------------------------------------

void disconnect_body(App& app, engine::DisconnectTicket ticket, Reply reply) {
    engine::finish_disconnect(app.state(), std::move(ticket));
    reply.resolve(nullptr);
}

void quit_app(App& app, engine::DisconnectTicket ticket, Reply reply) {
    engine::finish_disconnect(app.state(), std::move(ticket));
    app.exit(0);
    reply.resolve(nullptr);
}

// Closing to the tray decides nothing about the connection; closing the program ends it.
std::optional<engine::DisconnectTicket> decide_window_close(App& app) {
    bool to_tray =
        app.state().with_lock([](state::StateInner& s) { return s.settings.close_to_tray; });
    if (to_tray) return std::nullopt;
    return engine::begin_disconnect(app.state());
}

void window_close(App& app, std::optional<engine::DisconnectTicket> ticket, Reply reply) {
    if (!ticket) {
        hide_main_window(app);
    } else {
        engine::finish_disconnect(app.state(), std::move(*ticket));
        app.exit(0);
    }
    reply.resolve(nullptr);
}

// The connection ends and the subscription goes at once, so that a connect sent after the
// removal finds no server, and an add still downloading stores nothing.
engine::DisconnectTicket decide_removal(App& app) {
    auto& state = app.state();
    auto ticket = engine::begin_disconnect(state);
    state.with_lock([](state::StateInner& s) {
        s.subscription.reset();
        s.probe_history.clear();
        s.settings.last_server.reset();
        ++s.subscription_generation;
        ++s.subscription_order;
    });
    return ticket;
}

void remove_subscription(App& app, engine::DisconnectTicket ticket, Reply reply) {
    auto& state = app.state();
    engine::finish_disconnect(state, std::move(ticket));
    engine::persist_subscription(state);  // removes subscription.bin
    engine::persist_settings(state);
    publish_state(app);
    reply.resolve(ui_snapshot(state));
}

void get_sub_url(App& app, Reply reply) {
    auto url = app.state().with_lock([](state::StateInner& s) -> std::optional<std::string> {
        if (!s.subscription) return std::nullopt;
        return s.subscription->url;
    });
    reply.resolve(url ? json::Value(*url) : json::Value(nullptr));
}

// What taking the proxy back found when the call came: the connection it is for.
struct Reclaim {
    std::optional<std::uint16_t> port;  // ours, in force for the connection
    bool tunnel = false;
    std::uint64_t generation = 0;
};

Result<Reclaim> decide_reclaim(App& app) {
    auto held = app.state().with_lock([](state::StateInner& s) -> std::optional<Reclaim> {
        // A connection that a disconnect is ending has nothing to take back.
        if (s.disconnecting) return std::nullopt;
        return Reclaim{s.proxy_port, s.tunnel.session() != nullptr, s.generation};
    });
    if (!held || (!held->port && !held->tunnel)) return make_error("not_connected");
    return *held;
}

// Under the system-side lock, and only while the connection that the call found is still the
// one in force: a disconnect that has begun since gives the user's proxy back, and pointing
// the system at our port after that would cut every program off once the core is gone.
void reclaim_proxy(App& app, Reclaim held, Reply reply) {
    auto& state = app.state();
    std::optional<std::string> done;  // the log line; none: superseded
    std::optional<std::string> refused;
    seams::reach("reclaim: decided");
    {
        auto side = engine::lock_system_side();
        const bool current = state.with_lock([&](state::StateInner& s) {
            return s.generation == held.generation && !s.disconnecting &&
                   s.proxy_port == held.port && (s.tunnel.session() != nullptr) == held.tunnel;
        });
        if (current && !held.port) {
            std::string was = net::system_proxy_text(app.proxy_platform());
            if (engine::switch_off_system_proxy(state, app.proxy_platform(), held.generation))
                done = "system proxy " + was + " of another program switched off by the user";
        } else if (current) {
            // Our proxy goes back only onto a core that still listens: pointing the system at
            // a port nobody serves would cut every program off.
            if (!app.proxy_platform().local_proxy_alive(
                    net::LocalProxy{net::LocalProxy::Host::Ipv4Loopback, *held.port}))
                refused = "core_crashed";
            else if (auto enabled = net::enable_system_proxy(*held.port, app.proxy_platform());
                     !enabled)
                refused = "proxy:" + enabled.error();
            else
                done = "system proxy taken back: 127.0.0.1:" + std::to_string(*held.port);
        }
    }
    if (refused) return reply.reject(*refused);
    if (!done) {
        // Nothing was taken back: the connection this call was about has ended or been
        // replaced by a later command.
        store::log_app_str(state.log_ring,
                           "system proxy not taken back: the connection changed meanwhile");
        return reply.reject("not_connected");
    }
    state.with_lock([](state::StateInner& s) { s.proxy_taken.reset(); });
    store::log_app(state.log_ring, *done);
    publish_state(app);
    reply.resolve(nullptr);
}

void set_settings(App& app, Reply reply, json::Value patch, std::uint64_t arrival) {
    auto snapshot = apply_settings(app, std::move(patch), arrival);
    if (snapshot)
        reply.resolve(std::move(*snapshot));
    else
        reply.reject(snapshot.error());
}

// Settings changes apply in the order the page sent them: each change builds on what the
// page showed after the one before (two stars pressed in quick succession each send the whole
// list of favourites). The command queues the change as it arrives, and one job at a time
// applies whatever is queued, oldest first, answering each call once its change is applied.
// A change that arrives while that job runs only joins the queue: a job of its own would take
// a thread of the blocking pool to wait for the first, and while a change waits on the
// service (up to a minute), a few of them would hold the whole pool, and with it every
// disconnect and core start.
struct QueuedPatch {
    std::shared_ptr<App> app;
    json::Value patch;
    Reply reply;
    // The connection's generation as the change arrived: what it means for the tunnel gives
    // way to a connect or disconnect that came after it.
    std::uint64_t arrival = 0;
};

struct PatchQueue {
    std::mutex mutex;
    std::deque<QueuedPatch> queued;
    bool applying = false;  // a job is applying the queue, and will take what is added
};

PatchQueue& patch_queue() {
    static auto* queue = new PatchQueue;  // never destroyed: jobs may run as the process ends
    return *queue;
}

// True when the caller is to start the job that applies the queue.
bool queue_patch(QueuedPatch patch) {
    PatchQueue& queue = patch_queue();
    std::lock_guard lock(queue.mutex);
    queue.queued.push_back(std::move(patch));
    return !std::exchange(queue.applying, true);
}

void apply_queued_patches() {
    PatchQueue& queue = patch_queue();
    for (;;) {
        std::optional<QueuedPatch> next;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.queued.empty()) {
                queue.applying = false;
                return;
            }
            next.emplace(std::move(queue.queued.front()));
            queue.queued.pop_front();
        }
        try {
            set_settings(*next->app, std::move(next->reply), std::move(next->patch),
                         next->arrival);
        } catch (...) {
            // Logged as any failed job is, its call answered as its reply ends; the changes
            // queued after it still apply.
            if (next->app->has_state())
                store::log_app(next->app->state().log_ring,
                               engine::failed_job_text(std::current_exception()));
        }
    }
}

// ---- The table ------------------------------------------------------------------------------

// A command's handling: checks the call's arguments and either answers it at once or starts
// its task; an argument error rejects the call without starting anything.
using Handling = std::function<Result<void>(const std::shared_ptr<App>&, Invocation&)>;

template <class Body>
Handling inline_command(Body body) {
    return [body](const std::shared_ptr<App>& app, Invocation& call) -> Result<void> {
        body(*app, std::move(call.reply));
        return {};
    };
}

// A body that stops the connection or talks to the service waits on the core's end and on
// pipe exchanges of up to a minute: it runs on the blocking pool and answers when done, so
// that the window, the tray and the other commands are never held behind it.
boost::asio::awaitable<void> run_body_blocking(std::shared_ptr<App> app, Reply reply,
                                               std::function<void(App&, Reply)> body) {
    co_await engine::run_blocking([&] { body(*app, std::move(reply)); });
}

// A command whose decision is taken here, on the main thread, as the call arrives, and whose
// body runs on the blocking pool with what was decided: the calls' order is the order in
// which their decisions are taken (docs/command-order.md). A decision that is an error
// rejects the call at once.
template <class Decide, class Body>
Handling ordered_command(Decide decide, Body body) {
    return [decide, body](const std::shared_ptr<App>& app, Invocation& call) -> Result<void> {
        auto decided = decide(*app);
        if constexpr (requires { decided.ok(); }) {
            if (!decided) {
                call.reply.reject(decided.error());
                return {};
            }
        }
        auto held = std::make_shared<decltype(decided)>(std::move(decided));
        app->spawn(run_body_blocking(app, std::move(call.reply), [body, held](App& a, Reply r) {
            if constexpr (requires { held->ok(); })
                body(a, std::move(**held), std::move(r));
            else
                body(a, std::move(*held), std::move(r));
        }));
        return {};
    };
}

engine::DisconnectTicket decide_disconnect(App& app) {
    return engine::begin_disconnect(app.state());
}

template <class Task>
Handling task_command(Task task) {
    return [task](const std::shared_ptr<App>& app, Invocation& call) -> Result<void> {
        app->spawn(task(app, std::move(call.reply)));
        return {};
    };
}

const std::map<std::string, Handling, std::less<>>& commands() {
    static const std::map<std::string, Handling, std::less<>> table{
        {"get_state", inline_command(get_state)},
        {"get_logs", inline_command(get_logs_command)},
        {"connect",
         [](const std::shared_ptr<App>& app, Invocation& call) -> Result<void> {
             auto server_id = optional_text_argument(call, "serverId");
             if (!server_id) return std::move(server_id).take_error();
             auto group = optional_text_argument(call, "group");
             if (!group) return std::move(group).take_error();
             app->spawn(
                 connect(app, std::move(call.reply), std::move(*server_id), std::move(*group)));
             return {};
         }},
        {"disconnect", ordered_command(decide_disconnect, disconnect_body)},
        {"reclaim_proxy", ordered_command(decide_reclaim, reclaim_proxy)},
        {"ping_servers", task_command(ping_servers)},
        {"add_subscription",
         [](const std::shared_ptr<App>& app, Invocation& call) -> Result<void> {
             auto url = text_argument(call, "url");
             if (!url) return std::move(url).take_error();
             app->spawn(add_subscription(app, std::move(call.reply), std::move(*url)));
             return {};
         }},
        {"refresh_subscription", task_command(refresh_subscription)},
        {"remove_subscription", ordered_command(decide_removal, remove_subscription)},
        {"get_sub_url", inline_command(get_sub_url)},
        {"set_settings",
         [](const std::shared_ptr<App>& app, Invocation& call) -> Result<void> {
             auto patch = value_argument(call, "patch");
             if (!patch) return std::move(patch).take_error();
             // Straight onto the pool, not through the runtime: a job that a stopping
             // runtime dropped would leave the queue waiting for an applier for good.
             const std::uint64_t arrival = app->state().with_lock(
                 [](state::StateInner& s) { return s.generation; });
             if (queue_patch({app, std::move(*patch), std::move(call.reply), arrival}))
                 boost::asio::post(engine::blocking_pool(), apply_queued_patches);
             return {};
         }},
        {"window_close", ordered_command(decide_window_close, window_close)},
        {"quit_app", ordered_command(decide_disconnect, quit_app)},
        {"install_service", task_command(install_service)},
        {"check_for_updates", task_command(check_for_updates)},
        {"install_update", task_command(install_update)},
    };
    return table;
}

}  // namespace

bool invoke_handler(const std::shared_ptr<App>& app, Invocation& call) {
    auto command = commands().find(call.name);
    if (command == commands().end()) return false;
    if (auto handled = command->second(app, call); !handled) call.reply.reject(handled.error());
    return true;
}

}  // namespace ombrel::app
