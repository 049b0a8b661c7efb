#pragma once
// The page's side of the client: commands answered exactly once, and the messages of the
// WebSocket between the host script and the client.
//
// Page to client, one JSON object per message: {"id": N, "op": OP, ...}, OP one of
//   "invoke" {name, args}, "listen" {event}, "unlisten" {event}, "window.minimize",
//   "window.toggleMaximize", "window.startDragging", "window.isVisible",
//   "window.visibility" {visible}, "opener.openUrl" {url}, "clipboard.readText",
//   "clipboard.writeText" {text}.
// Client to page: a reply {"id": N, "ok": true, "value": V} or {"id": N, "ok": false,
// "error": TEXT}, and events {"event": NAME, "payload": P}.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ombrel/common/json.h"

namespace ombrel::shell {

// The one answer to one command. Move-only; resolve or reject from any thread. The first
// answer is sent, later ones are dropped; a Reply destroyed without an answer rejects with
// "command ended without an answer", so no call is left pending. Answers for a page that
// has gone are dropped.
class Reply {
  public:
    using Send = std::function<void(std::string message)>;

    Reply(std::int64_t id, Send send);
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(json::Value value);
    void reject(std::string_view error);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// One call of the page: the command's name, its JSON arguments (an object, {} when none
// were given) and its reply.
struct Invocation {
    std::string name;
    json::Value args;
    Reply reply;
};

// Handles one call and says whether it knew the command: a call it handled has its reply
// taken or answered; the transport rejects any other with "unknown command: {name}".
using CommandDispatcher = std::function<bool(Invocation& call)>;

// A command body: its JSON arguments and its reply.
using CommandHandler = std::function<void(json::Value args, Reply reply)>;
using CommandTable = std::map<std::string, CommandHandler, std::less<>>;

// A dispatcher over a table of commands looked up by their exact name.
CommandDispatcher dispatch_table(CommandTable table);

// The messages, written compactly with sorted keys.
std::string reply_ok_message(std::int64_t id, const json::Value& value);
std::string reply_error_message(std::int64_t id, std::string_view error);
std::string event_message(std::string_view event, const json::Value& payload);

// The host operations granted to the page of the window "main"; every other operation is
// refused with "not allowed: {op}" (closing or hiding the window among them: those go
// through the program's own commands).
std::span<const std::string_view> granted_operations();
bool page_may_call(std::string_view op);

}  // namespace ombrel::shell
