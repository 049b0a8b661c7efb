#pragma once
// The client's one shared state, created once by the set-up and reached by every command,
// task and callback for the life of the process.
//
// An immutable part fixed at creation, the sending ends of the failover and presence
// channels, the log ring, the tray items, and StateInner, the mutable part, behind one mutex
// reached only through with_lock. Rules of that lock (see ombrel/common/state_lock.h):
//   - take it briefly; copy out what is used later; never hold it across a wait, an await, a
//     process start or stop, a network request, a file write, an event or a notification;
//   - never take it twice on one thread, nor while the tray items' or the log ring's lock is
//     held; a log line may be written while holding it (the ring's lock is taken inside);
//   - helpers that take it themselves (publish_state, notify, persist_settings, ...) are
//     called with it released.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/core_child.h"
#include "ombrel/common/channels.h"
#include "ombrel/common/json.h"
#include "ombrel/common/result.h"
#include "ombrel/common/state_lock.h"
#include "ombrel/platform/tray.h"
#include "state/notice.h"
#include "state/probe_history.h"
#include "store/records.h"
#include "state/tunnel_record.h"

namespace ombrel::store {
class LogBuffer;
}

namespace ombrel::state {

class AppState;

namespace detail {
template <class R>
inline constexpr bool is_awaitable = false;
template <class T, class E>
inline constexpr bool is_awaitable<boost::asio::awaitable<T, E>> = true;
}  // namespace detail

// The connection status; whether the page shows the internet blocked follows from it and the
// tunnel record (shows_block).
enum class Status : std::uint8_t { Off, Connecting, On, Error };

// "off", "connecting", "on" or "error".
std::string_view status_text(Status status);

// A request to the failover loop: the connection generation the watchdog watched and the id
// of the server that stopped answering.
struct FailoverRequest {
    std::uint64_t generation = 0;
    std::string server_id;
};

// What a connect sequence was asked to reach, as the chooser was given it: the servers to
// leave out, a server named by the caller, a group, and whether it replaces a silent
// server. A sequence that has to start again (the settings changed under it) starts from
// this, so that it keeps its group's fallback.
struct ConnectTarget {
    std::vector<std::string> exclude;
    std::optional<std::string> server_id;
    std::optional<std::string> group;
    bool from_failover = false;
    bool operator==(const ConnectTarget&) const = default;
};

// The Discord activity handed to the presence task, or none to clear it.
using Presence = std::optional<json::Value>;

// Equality of the presence channel: both none, or JSON values of the same kind and content,
// numbers only of the same kind (1 and 1.0 differ).
bool same_presence(const Presence& a, const Presence& b);

// The tray menu's items "show", "toggle" and "quit", whose texts publication changes: the
// tray that owns them (the shell's; gone once the shell has removed it) and their ids.
struct TrayItems {
    std::weak_ptr<platform::Tray> tray;
    std::array<std::string, 3> ids{"show", "toggle", "quit"};
};

// The mutable state, behind AppState's one mutex.
struct StateInner {
    // The connection record, reset as a whole when the connection ends.
    std::optional<std::int64_t> since;  // milliseconds since the Unix epoch, whole seconds
    std::optional<std::string> server_id;
    std::optional<store::ExitInfo> exit;
    std::optional<std::string> error;
    std::optional<std::string> proxy_taken;
    Status status = Status::Off;
    // A disconnect has taken the connection out (its generation is gone) and is giving the
    // system proxy and the tunnel back: the record still shows the connection until then, as
    // "off" would tell the user the system is theirs again.
    bool disconnecting = false;

    std::optional<store::Subscription> subscription;
    std::optional<core::CoreChild> core_child;
    // The core of a connect attempt that has not committed, held by its process (never by its
    // bare id), so that a newer attempt or a disconnect can end it.
    std::optional<core::PendingCore> pending_core;
    // The target of the latest connect attempt's sequence, set by its claim.
    std::optional<ConnectTarget> connect_target;
    store::Settings settings;
    std::optional<store::ExitInfo> home;
    // What this run holds of the service's tunnel (tunnel_record.h): changed only by its steps,
    // under the tunnel lane.
    TunnelRecord tunnel;
    json::Value service = json::Value::object({{"installed", false}});
    std::optional<json::Value> update;
    ProbeHistory probe_history;  // written only through engine::record_probe
    // The connection's ticket: raised by every connect's claim, every disconnect and every end
    // of a connection, each in the order the user's commands arrived (see docs/command-order.md).
    // A step that acts on an earlier decision commits only while it is still the value that
    // decision saw.
    std::uint64_t generation = 0;
    std::optional<std::uint16_t> proxy_port;
    // A latency pass runs; it measures the servers of subscription generation `pinging_for`
    // and shows only while that is still the stored one.
    bool pinging = false;
    std::uint64_t pinging_for = 0;
    // Raised by every change of the stored subscription: a refresh or a latency pass stores
    // what it found only while this is still the value it started from.
    std::uint64_t subscription_generation = 0;
    // Raised by each add and removal of the subscription as the command arrives: an add
    // stores its download, and a refresh its own, only while no such command came after.
    std::uint64_t subscription_order = 0;
    // The connection that the watchdog made again after the service's tunnel died under its
    // live server (0: none): if its own tunnel dies too, it is failed over or given up rather
    // than made again and again.
    std::uint64_t restarted_connection = 0;
    // The backup in the settings is one that the start could not judge (the system proxy was
    // unreadable then): it may be older than the user's own proxy, so it goes back only
    // while the system proxy still points at our port.
    bool proxy_backup_unjudged = false;
    bool updating = false;
};

// The connection record as "off": no server, start time, exit, error or proxy_taken.
void reset_connection_record(StateInner& s);

// What the shell does for the rest of the client: publication to the page, tray and Discord,
// events, notifications. The shell provides the real one; tests install a recorder. Called
// only through the free functions below, which check the lock discipline first.
class AppHooks {
  public:
    virtual ~AppHooks() = default;
    virtual void publish_state(AppState& app) = 0;
    virtual Result<void> emit_event(AppState& app, std::string_view event,
                                    const json::Value& payload) = 0;
    virtual void notify(AppState& app, const Notice& notice) = 0;
};

class AppState {
  public:
    struct Init {
        std::filesystem::path data_dir;
        store::DeviceInfo device;
        std::filesystem::path core_dir;
        std::string version;
        std::shared_ptr<store::LogBuffer> log_ring;
        store::Settings settings;
        std::optional<store::Subscription> subscription;
        std::shared_ptr<AppHooks> hooks;
    };

    // The state and the receiving ends of its channels, for the failover loop and the
    // presence task.
    struct Created {
        std::shared_ptr<AppState> state;
        UnboundedReceiver<FailoverRequest> failover_rx;
        LatestReceiver<Presence> presence_rx;
    };

    // Creates the state with its channels open and the presence channel holding none.
    static Created create(Init init);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::filesystem::path data_dir;
    const store::DeviceInfo device;
    const std::filesystem::path core_dir;
    const std::string version;
    const std::shared_ptr<store::LogBuffer> log_ring;
    // Accepts requests from any thread without blocking; dropped once the loop is gone.
    const UnboundedSender<FailoverRequest> failover_tx;
    // Written only through send_presence.
    const LatestSender<Presence> presence_tx;

    // Runs fn(StateInner&) under the state lock and returns its result, which must be a
    // value: no reference into the state and no lock leaves the call, and a coroutine (whose
    // body would run later, unlocked) is refused.
    template <class Fn>
    auto with_lock(Fn&& fn) -> std::invoke_result_t<Fn, StateInner&> {
        using R = std::invoke_result_t<Fn, StateInner&>;
        static_assert(!std::is_reference_v<R> && !std::is_pointer_v<R>,
                      "copy out of the state; nothing may point into it after the lock");
        static_assert(!detail::is_awaitable<R>, "a coroutine cannot run under the state lock");
        expect_state_unlocked("with_lock");
        std::lock_guard lock(inner_mutex_);
        state_lock_detail::HolderMark mark;
        return std::invoke(std::forward<Fn>(fn), inner_);
    }

    // Runs fn(std::optional<TrayItems>&) under the tray items' own lock.
    template <class Fn>
    auto with_tray_items(Fn&& fn) -> std::invoke_result_t<Fn, std::optional<TrayItems>&> {
        std::lock_guard lock(tray_mutex_);
        return std::invoke(std::forward<Fn>(fn), tray_items_);
    }

    AppHooks& hooks() const { return *hooks_; }

  private:
    AppState(Init&& init, UnboundedSender<FailoverRequest> failover_tx,
             LatestSender<Presence> presence_tx);

    std::mutex inner_mutex_;
    StateInner inner_;
    std::mutex tray_mutex_;
    std::optional<TrayItems> tray_items_;
    std::shared_ptr<AppHooks> hooks_;
};

// Sends the snapshot to the page, sets the tray texts and hands the activity on. Takes the
// state lock itself.
void publish_state(AppState& app);

// Delivers one event to the page; an error when delivery fails, which callers may ignore.
Result<void> emit_event(AppState& app, std::string_view event, const json::Value& payload);

// Shows one notification, or nothing when the settings or the window say so. Takes the
// state lock itself.
void notify(AppState& app, const Notice& notice);

}  // namespace ombrel::state
