// The HTTP side of the page transport: accepting, access checks, serving the assets and
// handing the "/ipc" upgrade to a PageSession.
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "shell/host_script.h"
#include "shell/page_server_impl.h"
#include "shell/window.h"

namespace ombrel::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

using Response = http::response<http::string_body>;

std::optional<std::string_view> header(const http::request<http::empty_body>& req,
                                       std::string_view name) {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

Response text_response(const http::request<http::empty_body>& req, http::status status,
                       std::string body) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

// What the bare origin shows without the secret: nothing but the window's colour.
Response blank_response(const http::request<http::empty_body>& req) {
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "<!doctype html><meta charset=\"utf-8\"><title>Ombrel</title>"
                 "<body style=\"background:#0a0b11\"></body>";
    res.prepare_payload();
    return res;
}

bool accepts_gzip(const http::request<http::empty_body>& req) {
    auto value = header(req, "Accept-Encoding");
    return value && value->find("gzip") != std::string_view::npos;
}

Response asset_response(const http::request<http::empty_body>& req,
                        std::span<const Asset> assets) {
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    auto found = resolve_asset(assets, path);
    if (!found) return text_response(req, http::status::not_found, found.error());
    const Asset& asset = **found;

    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, content_type(asset.key));
    res.set(http::field::cache_control, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    if (asset.key == "/index.html") {
        auto html = gunzip(asset.gzip);
        if (!html) return text_response(req, http::status::internal_server_error, html.error());
        res.body() = inject_host_script(*html);
    } else if (accepts_gzip(req)) {
        res.set(http::field::content_encoding, "gzip");
        res.set(http::field::vary, "Accept-Encoding");
        res.body() = std::string(asset.gzip);
    } else {
        auto bytes = gunzip(asset.gzip);
        if (!bytes) return text_response(req, http::status::internal_server_error, bytes.error());
        res.body() = std::move(*bytes);
    }
    res.prepare_payload();
    return res;
}

// Accept failures that leave the queued connection where it was: the listening socket stays
// ready, so trying again at once would spin. Closing a connection frees what they lack.
bool out_of_resources(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
           ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

// Failures that used up the queued connection (its peer gave up): the next one may follow.
bool peer_gave_up(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset;
}

}  // namespace

Result<std::shared_ptr<PageServer>> PageServer::start(const asio::any_io_executor& io,
                                                      PageServerOptions options) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return make_error("page transport: " + ec.message());
    std::uint16_t port = acceptor.local_endpoint(ec).port();
    if (ec) return make_error("page transport: " + ec.message());
    auto server = std::make_shared<PageServerImpl>(std::move(acceptor), port, std::move(options));
    if (server->options().log)
        server->options().log("page transport serves on 127.0.0.1:" + std::to_string(port));
    asio::co_spawn(io, server->accept_loop(), asio::detached);
    return std::shared_ptr<PageServer>(server);
}

PageServerImpl::PageServerImpl(tcp::acceptor acceptor, std::uint16_t port,
                               PageServerOptions options)
    : acceptor_(std::move(acceptor)),
      port_(port),
      options_(std::move(options)),
      access_(port, make_page_secret(), make_run_tag()),
      window_(options_.window) {}

asio::awaitable<void> PageServerImpl::accept_loop() {
    auto self = shared_from_this();
    asio::steady_timer pause(acceptor_.get_executor());
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(acceptor_.get_executor()), kTuple);
        if (ec) {
            if (!acceptor_.is_open()) co_return;
            if (peer_gave_up(ec)) continue;
            if (out_of_resources(ec)) {
                if (auto oldest = take_oldest_unproven()) {
                    auto ending = end_connection(std::move(oldest));
                    co_await std::move(ending);  // its descriptor is free again
                    continue;
                }
            }
            pause.expires_after(kAcceptPause);
            co_await pause.async_wait(kTuple);
            continue;
        }
        // The page's requests and calls are small, and it sends several at once: with Nagle's
        // delay each small reply would wait for the page's acknowledgement of the one before,
        // which the page delays (40 ms on Linux, up to 200 ms on Windows). Best effort: a
        // socket that refuses the option still serves, only slower.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<Connection>(std::move(socket));
        auto oldest = track_unproven(connection);
        auto executor = connection->stream.get_executor();
        asio::co_spawn(executor, serve(std::move(connection)), asio::detached);
        if (oldest) {
            auto ending = end_connection(std::move(oldest));
            co_await std::move(ending);
        }
    }
}

std::shared_ptr<PageServerImpl::Connection> PageServerImpl::track_unproven(
    const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(unproven_mutex_);
    connection->entry = unproven_.insert(unproven_.end(), connection);
    connection->listed = true;
    if (unproven_.size() <= kMaxUnprovenConnections) return nullptr;
    return take_oldest_locked();
}

std::shared_ptr<PageServerImpl::Connection> PageServerImpl::take_oldest_unproven() {
    std::lock_guard lock(unproven_mutex_);
    return take_oldest_locked();
}

std::shared_ptr<PageServerImpl::Connection> PageServerImpl::take_oldest_locked() {
    while (!unproven_.empty()) {
        std::shared_ptr<Connection> oldest = unproven_.front().lock();
        unproven_.pop_front();
        if (!oldest) continue;
        oldest->listed = false;
        return oldest;
    }
    return nullptr;
}

bool PageServerImpl::prove(Connection& connection) {
    std::lock_guard lock(unproven_mutex_);
    if (!connection.listed) return false;
    unproven_.erase(connection.entry);
    connection.listed = false;
    return true;
}

void PageServerImpl::untrack(Connection& connection) {
    std::lock_guard lock(unproven_mutex_);
    if (connection.listed) unproven_.erase(connection.entry);
    connection.listed = false;
}

// The close runs on the connection's own executor, where its coroutine runs, and is done
// when the awaitable completes; the coroutine learns from prove() that it has been ended,
// should it have read a request meanwhile. Not a coroutine itself, and awaited from a local:
// GCC 12 was seen to destroy a closure with captured values twice when it was a temporary
// inside a coroutine's co_await expression (the connection was freed under its coroutine).
asio::awaitable<void> PageServerImpl::end_connection(std::shared_ptr<Connection> connection) {
    auto executor = connection->stream.get_executor();
    return asio::co_spawn(
        executor,
        [connection = std::move(connection)]() -> asio::awaitable<void> {
            beast::error_code ignored;
            connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            connection->stream.socket().close(ignored);
            co_return;
        },
        asio::use_awaitable);
}

asio::awaitable<void> PageServerImpl::serve(std::shared_ptr<Connection> connection) {
    auto self = shared_from_this();
    struct Untrack {
        PageServerImpl& server;
        Connection& connection;
        ~Untrack() { server.untrack(connection); }
    } untrack{*this, *connection};
    beast::tcp_stream& stream = connection->stream;
    beast::flat_buffer buffer;
    bool proven = false;
    for (;;) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(16 * 1024);
        stream.expires_after(kHeaderDeadline);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
        if (ec) co_return;
        http::request<http::empty_body> req = parser.release();

        std::string_view target(req.target().data(), req.target().size());
        bool upgrade = beast::websocket::is_upgrade(req);
        RequestFacts facts{target,
                           header(req, "Host"),
                           header(req, "Origin"),
                           header(req, "Sec-Fetch-Site"),
                           header(req, "Cookie"),
                           upgrade};
        // HTTP requires 400 for a request with more than one Host; the access check reads
        // only the first, which must not hide a second one that names another host.
        bool two_hosts = req.count(http::field::host) > 1;
        AccessDecision decision = two_hosts ? AccessDecision{} : access_.decide(facts);
        bool shown = decision.access == Access::allowed || decision.access == Access::grant;
        if (shown && !proven) {
            if (!prove(*connection)) co_return;  // ended while its request was read
            proven = true;
        }
        std::string_view path = target.substr(0, target.find('?'));

        if (upgrade && decision.access == Access::allowed && path == "/ipc") {
            stream.expires_never();
            WebSocket ws(std::move(stream));
            ws.read_message_max(1024 * 1024);
            auto [aec] = co_await ws.async_accept(req, kTuple);
            if (aec) co_return;
            auto session = std::make_shared<PageSession>(weak_from_this(), std::move(ws));
            co_await session->run();
            co_return;
        }

        bool is_read = req.method() == http::verb::get || req.method() == http::verb::head;
        bool refuse = decision.access == Access::refused || upgrade ||
                      (decision.access == Access::blank && !is_read);
        Response res;
        if (two_hosts) {
            res = text_response(req, http::status::bad_request, "bad request");
        } else if (refuse) {
            res = text_response(req, http::status::forbidden, "forbidden");
        } else if (decision.access == Access::blank) {
            res = blank_response(req);
        } else if (decision.access == Access::grant) {
            // The secret leaves the address bar: the page comes back without it, with the cookie.
            res = text_response(req, http::status::see_other, "");
            res.set(http::field::location, decision.location.empty() ? "/" : decision.location);
            res.set(http::field::set_cookie, access_.session_cookie());
        } else if (!is_read) {
            res = text_response(req, http::status::method_not_allowed, "method not allowed");
            res.set(http::field::allow, "GET, HEAD");
        } else {
            res = asset_response(req, options_.assets);
        }
        res.keep_alive(!refuse && !two_hosts && req.keep_alive());
        http::response_serializer<http::string_body> serializer(res);
        if (req.method() == http::verb::head) serializer.split(true);
        stream.expires_after(std::chrono::seconds(60));
        auto [wec, wn] = req.method() == http::verb::head
                             ? co_await http::async_write_header(stream, serializer, kTuple)
                             : co_await http::async_write(stream, serializer, kTuple);
        if (wec || !res.keep_alive()) {
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

void PageServerImpl::add(const std::shared_ptr<PageSession>& session) {
    std::size_t count;
    std::shared_ptr<PageSession> oldest;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            session->close();
            return;
        }
        // The page that connected last is the one being looked at; an older one is a page
        // that reloaded or went away without a close that reached us.
        if (sessions_.size() >= kMaxPages) {
            oldest = sessions_.front();
            sessions_.erase(sessions_.begin());
        }
        sessions_.push_back(session);
        count = sessions_.size();
    }
    if (oldest) oldest->close();
    pages_changed(count);
}

void PageServerImpl::remove(const PageSession* session) {
    std::size_t count;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(sessions_.begin(), sessions_.end(),
                               [&](const auto& s) { return s.get() == session; });
        if (it == sessions_.end()) return;
        sessions_.erase(it);
        count = sessions_.size();
    }
    pages_changed(count);
}

void PageServerImpl::pages_changed(std::size_t count) {
    if (!window_.load() || !options_.main) return;
    use_window_on_main([count](Window* window) {
        if (window) window->pages_changed(count);
    });
}

void PageServerImpl::set_window(Window* window) {
    {
        // Once this returns, no use of the window set before is running or yet to run.
        std::lock_guard lock(window_use_);
        window_.store(window);
    }
    pages_changed(pages());
}

std::size_t PageServerImpl::pages() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

void PageServerImpl::emit(std::string_view event, const json::Value& payload) {
    std::string text = event_message(event, payload);
    // One lock around the whole round keeps every page's events in the order of the emits.
    std::lock_guard lock(mutex_);
    for (const auto& session : sessions_)
        if (session->listens(event)) session->send(text);
}

void PageServerImpl::stop() {
    std::vector<std::shared_ptr<PageSession>> sessions;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        sessions = sessions_;
    }
    {
        // A stopped server no longer uses the window: its owner may destroy it now.
        std::lock_guard lock(window_use_);
        window_.store(nullptr);
    }
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        beast::error_code ignored;
        self->acceptor_.close(ignored);
    });
    for (const auto& s : sessions) s->close();
}

}  // namespace ombrel::shell
