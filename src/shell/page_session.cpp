// The IPC side of the page transport: one WebSocket per page, its queue of outgoing
// messages, and the dispatch of the page's calls.
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "ombrel/common/json_stream.h"
#include "ombrel/common/text.h"
#include "ombrel/platform/clipboard.h"
#include "shell/link_opener.h"
#include "shell/page_server_impl.h"
#include "shell/window.h"

namespace ombrel::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

const json::Value* member(const json::Value& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json::Value& object, const char* name) {
    const json::Value* value = member(object, name);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

void answer(Reply& reply, const Result<void>& result) {
    if (result) reply.resolve(nullptr);
    else reply.reject(result.error());
}

template <class T>
void answer(Reply& reply, const Result<T>& result) {
    if (result) reply.resolve(*result);
    else reply.reject(result.error());
}

// A name from the page as an error text repeats it: cut short, so that a huge name costs
// no more than a small one in the reply.
std::string echoed(std::string_view name) {
    return utf8_capped(name, kMaxEchoedName);
}

// The integer "id" of a message that the strict reader refused, when it comes before the
// fault: the call is then answered rather than left waiting for ever.
std::optional<std::int64_t> readable_id(std::string_view text) {
    json::TextReader reader(text);
    json::Token token;
    if (!reader.next(token) || token.kind != json::TokenKind::begin_object) return std::nullopt;
    for (;;) {
        if (!reader.next(token) || token.kind != json::TokenKind::key) return std::nullopt;
        bool is_id = token.s == "id";
        if (!reader.next(token)) return std::nullopt;
        if (is_id) {
            if (token.kind == json::TokenKind::unsigned_integer &&
                token.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(token.u);
            if (token.kind == json::TokenKind::negative_integer) return token.i;
            return std::nullopt;
        }
        if (!json::skip_value(reader, token)) return std::nullopt;
    }
}

// The page's window operations, by name, on the window; none for other names.
std::optional<Result<json::Value>> window_operation(Window& window, std::string_view op) {
    auto done = [](Result<void> r) -> Result<json::Value> {
        if (!r) return std::move(r).take_error();
        return json::Value(nullptr);
    };
    auto flag = [](Result<bool> r) -> Result<json::Value> {
        if (!r) return std::move(r).take_error();
        return json::Value(*r);
    };
    if (op == "window.minimize") return done(window.minimize());
    if (op == "window.toggleMaximize") return done(window.toggle_maximize());
    if (op == "window.startDragging") return done(window.start_dragging());
    if (op == "window.isVisible") return flag(window.is_visible());
    return std::nullopt;
}

}  // namespace

PageSession::PageSession(std::weak_ptr<PageServerImpl> server, WebSocket ws)
    : server_(std::move(server)), ws_(std::move(ws)) {}

asio::awaitable<void> PageSession::run() {
    auto self = shared_from_this();
    auto [sender, receiver] = make_unbounded_channel<std::string>();
    {
        std::lock_guard lock(mutex_);
        out_.emplace(std::move(sender));
    }
    asio::co_spawn(ws_.get_executor(), write_loop(std::move(receiver)), asio::detached);
    if (auto server = server_.lock()) server->add(self);

    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
        if (ec) break;
        dispatch(beast::buffers_to_string(buffer.data()), ws_.got_text());
        buffer.consume(buffer.size());
    }

    if (auto server = server_.lock()) server->remove(this);
    {
        std::lock_guard lock(mutex_);
        out_.reset();  // the writer sees the end of its queue
        events_.clear();
    }
    beast::error_code ignored;
    ws_.next_layer().socket().close(ignored);
}

asio::awaitable<void> PageSession::write_loop(UnboundedReceiver<std::string> queue) {
    auto self = shared_from_this();
    for (;;) {
        std::optional<std::string> message = co_await queue.receive();
        if (!message) co_return;
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(*message), kTuple);
        {
            std::lock_guard lock(mutex_);
            backlog_ -= 1;
            backlog_bytes_ -= message->size();
        }
        if (ec) {
            close();
            co_return;
        }
    }
}

void PageSession::send(std::string message) {
    deliver(std::move(message), 0);
}

// A page that reads nothing, or calls faster than it is answered, must not make the client
// hold its messages without end: the page's unanswered calls and unsent messages are bounded
// in bytes, since one message may be large, and its unsent messages in number, since each
// costs more than its bytes. Past either bound the page's connection ends.
bool PageSession::within_bounds(std::size_t more_bytes) const {
    return backlog_ + 1 <= kMaxBacklogMessages && calls_bytes_ + backlog_bytes_ + more_bytes <= kMaxBacklogBytes;
}

void PageSession::deliver(std::string message, std::size_t answered_call) {
    bool overflow = false;
    {
        std::lock_guard lock(mutex_);
        calls_bytes_ -= answered_call;
        if (!out_) return;
        if (!within_bounds(message.size())) {
            overflow = true;
            out_.reset();
        } else {
            backlog_ += 1;
            backlog_bytes_ += message.size();
            out_->send(std::move(message));
        }
    }
    if (overflow) close();
}

bool PageSession::take_call(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        if (!out_) return false;
        if (within_bounds(bytes)) {
            calls_bytes_ += bytes;
            return true;
        }
        out_.reset();
    }
    close();
    return false;
}

bool PageSession::listens(std::string_view event) {
    std::lock_guard lock(mutex_);
    return events_.find(event) != events_.end();
}

void PageSession::listen(std::string event, bool on) {
    std::lock_guard lock(mutex_);
    if (!out_) return;
    if (on) events_.insert(std::move(event));
    else events_.erase(event);
}

void PageSession::close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
        beast::error_code ignored;
        self->ws_.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        self->ws_.next_layer().socket().close(ignored);
    });
}

void PageSession::dispatch(const std::string& text, bool is_text) {
    auto server = server_.lock();
    if (!server) return;
    // A call counts against the page's bounds until it is answered; a page past them has
    // its connection ended and the call dropped.
    auto reply_to = [this, weak = weak_from_this(), size = text.size()](std::int64_t id) -> std::optional<Reply> {
        if (!take_call(size)) return std::nullopt;
        return Reply(id, [weak, size](std::string message) {
            if (auto session = weak.lock()) session->deliver(std::move(message), size);
        });
    };
    // A binary frame is no call, but one that names an id is answered all the same.
    Result<json::Value> parsed = is_text ? json::parse(text) : Result<json::Value>(make_error("binary"));
    if (!parsed) {
        if (auto id = readable_id(text))
            if (auto reply = reply_to(*id)) reply->reject("bad message");
        return;
    }
    const json::Value& msg = *parsed;
    const json::Value* id_value = msg.is_object() ? member(msg, "id") : nullptr;
    if (!id_value || !id_value->is_number_integer()) return;  // nothing to answer to
    auto taken = reply_to(id_value->get<std::int64_t>());
    if (!taken) return;
    Reply reply = std::move(*taken);

    auto op = string_member(msg, "op");
    if (!op) return reply.reject("bad message");
    if (!page_may_call(*op)) return reply.reject("not allowed: " + echoed(*op));
    const PageServerOptions& options = server->options();

    if (*op == "invoke") {
        auto name = string_member(msg, "name");
        if (!name) return reply.reject("bad message");
        const json::Value* args = member(msg, "args");
        json::Value arguments = args && !args->is_null() ? *args : json::Value::object();
        asio::post(options.main, [dispatch = options.dispatch,
                                  call = Invocation{std::move(*name), std::move(arguments),
                                                    std::move(reply)}]() mutable {
            if (!dispatch || !dispatch(call)) call.reply.reject("unknown command: " + echoed(call.name));
        });
        return;
    }
    if (*op == "listen" || *op == "unlisten") {
        auto event = string_member(msg, "event");
        if (!event) return reply.reject("bad message");
        listen(std::move(*event), *op == "listen");
        return reply.resolve(nullptr);
    }
    if (*op == "opener.openUrl") {
        auto url = string_member(msg, "url");
        if (!url) return reply.reject("bad message");
        asio::post(options.main, [url = std::move(*url), reply = std::move(reply)]() mutable {
            answer(reply, open_link(url));
        });
        return;
    }
    if (*op == "clipboard.readText") {
        asio::post(options.main, [reply = std::move(reply)]() mutable {
            answer(reply, platform::clipboard_read_text());
        });
        return;
    }
    if (*op == "clipboard.writeText") {
        auto content = string_member(msg, "text");
        if (!content) return reply.reject("bad message");
        asio::post(options.main, [content = std::move(*content), reply = std::move(reply)]() mutable {
            answer(reply, platform::clipboard_write_text(content));
        });
        return;
    }
    if (!server->window()) return reply.reject("no window");
    if (*op == "window.visibility") {
        const json::Value* visible = member(msg, "visible");
        if (!visible || !visible->is_boolean()) return reply.reject("bad message");
        server->use_window_on_main([visible = visible->get<bool>(), reply = std::move(reply)](Window* window) mutable {
            if (!window) return reply.reject("no window");
            window->page_visibility(visible);
            reply.resolve(nullptr);
        });
        return;
    }
    server->use_window_on_main([op = *op, reply = std::move(reply)](Window* window) mutable {
        if (!window) return reply.reject("no window");
        auto result = window_operation(*window, op);
        if (!result) return reply.reject("not allowed: " + echoed(op));
        answer(reply, *result);
    });
}

}  // namespace ombrel::shell
