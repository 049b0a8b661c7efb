/*
 * Implements Reply over a shared State whose atomic answered flag lets only the first of resolve,
 * reject, move-assignment or destruction send a message. It also builds the JSON texts for replies
 * and events, turns a command map into a dispatcher, and keeps the fixed list of operations the
 * page may use.
 */
#include "shell/ipc.h"

#include <array>
#include <mutex>
#include <utility>

namespace ombrel::shell {

struct Reply::State {
    std::int64_t id;
    Send send;
    std::atomic<bool> answered{false};

    void answer(std::string message) {
        // The exchange tests and sets in one step, so two threads answering at once still send
        // only one message.
        if (answered.exchange(true)) return;
        send(std::move(message));
    }
};

Reply::Reply(std::int64_t id, Send send)
    : state_(std::make_shared<State>(id, std::move(send))) {}
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        // The Reply being overwritten rejects its own call first, just as its destruction would.
        if (state_) state_->answer(reply_error_message(state_->id, "command ended without an answer"));
        state_ = std::move(other.state_);
    }
    return *this;
}

Reply::~Reply() {
    if (state_) state_->answer(reply_error_message(state_->id, "command ended without an answer"));
}

void Reply::resolve(json::Value value) {
    if (state_) state_->answer(reply_ok_message(state_->id, value));
}

void Reply::reject(std::string_view error) {
    if (state_) state_->answer(reply_error_message(state_->id, error));
}

CommandDispatcher dispatch_table(CommandTable table) {
    return [table = std::move(table)](Invocation& call) {
        auto command = table.find(call.name);
        // An unknown name returns false and leaves call.reply in place, so the caller can still
        // reject it.
        if (command == table.end()) return false;
        // The arguments and the reply are moved into the handler, which from here owns answering.
        command->second(std::move(call.args), std::move(call.reply));
        return true;
    };
}

std::string reply_ok_message(std::int64_t id, const json::Value& value) {
    return json::to_compact(json::Value{{"id", id}, {"ok", true}, {"value", value}});
}

std::string reply_error_message(std::int64_t id, std::string_view error) {
    return json::to_compact(
        json::Value{{"error", std::string(error)}, {"id", id}, {"ok", false}});
}

std::string event_message(std::string_view event, const json::Value& payload) {
    return json::to_compact(json::Value{{"event", std::string(event)}, {"payload", payload}});
}

std::span<const std::string_view> granted_operations() {
    static constexpr std::array<std::string_view, 11> kGranted{
        "invoke",
        "listen",
        "unlisten",
        "window.minimize",
        "window.toggleMaximize",
        "window.startDragging",
        "window.isVisible",
        "window.visibility",
        "opener.openUrl",
        "clipboard.readText",
        "clipboard.writeText",
    };
    return kGranted;
}

bool page_may_call(std::string_view op) {
    // A linear search over the eleven names.
    for (std::string_view granted : granted_operations())
        if (granted == op) return true;
    return false;
}

}  // namespace ombrel::shell
