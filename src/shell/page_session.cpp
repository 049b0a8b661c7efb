// The IPC side of the page transport: one WebSocket per page, its queue of outgoing
// messages, and the dispatch of the page's calls.
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "ombrel/platform/clipboard.h"
#include "shell/link_opener.h"
#include "shell/page_server_impl.h"
#include "shell/window.h"

namespace ombrel::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxBacklog = 65536;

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
        if (ws_.got_text()) dispatch(beast::buffers_to_string(buffer.data()));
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
        backlog_.fetch_sub(1);
        if (ec) {
            close();
            co_return;
        }
    }
}

void PageSession::send(std::string message) {
    bool overflow = false;
    {
        std::lock_guard lock(mutex_);
        if (!out_) return;
        if (backlog_.fetch_add(1) >= kMaxBacklog) {
            overflow = true;
            out_.reset();
        } else {
            out_->send(std::move(message));
        }
    }
    if (overflow) close();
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

void PageSession::dispatch(const std::string& text) {
    auto server = server_.lock();
    if (!server) return;
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return;
    const json::Value& msg = *parsed;
    const json::Value* id_value = member(msg, "id");
    if (!id_value || !id_value->is_number_integer()) return;  // nothing to answer to
    Reply reply(id_value->get<std::int64_t>(),
                [weak = weak_from_this()](std::string message) {
                    if (auto session = weak.lock()) session->send(std::move(message));
                });

    auto op = string_member(msg, "op");
    if (!op) return reply.reject("bad message");
    if (!page_may_call(*op)) return reply.reject("not allowed: " + *op);
    const PageServerOptions& options = server->options();

    if (*op == "invoke") {
        auto name = string_member(msg, "name");
        if (!name) return reply.reject("bad message");
        const json::Value* args = member(msg, "args");
        json::Value arguments = args && !args->is_null() ? *args : json::Value::object();
        asio::post(options.main, [dispatch = options.dispatch,
                                  call = Invocation{std::move(*name), std::move(arguments),
                                                    std::move(reply)}]() mutable {
            if (!dispatch || !dispatch(call)) call.reply.reject("unknown command: " + call.name);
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
    Window* window = server->window();
    if (!window) return reply.reject("no window");
    if (*op == "window.visibility") {
        const json::Value* visible = member(msg, "visible");
        if (!visible || !visible->is_boolean()) return reply.reject("bad message");
        asio::post(options.main, [window, visible = visible->get<bool>(), reply = std::move(reply)]() mutable {
            window->page_visibility(visible);
            reply.resolve(nullptr);
        });
        return;
    }
    asio::post(options.main, [window, op = *op, reply = std::move(reply)]() mutable {
        auto result = window_operation(*window, op);
        if (!result) return reply.reject("not allowed: " + op);
        answer(reply, *result);
    });
}

}  // namespace ombrel::shell
