#include "support/page_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <functional>
#include <stdexcept>

namespace ombrel::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

tcp::endpoint loopback(std::uint16_t port) {
    return {asio::ip::make_address_v4("127.0.0.1"), port};
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::optional<std::string> PageResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return std::nullopt;
}

struct PageConnection::Impl {
    asio::io_context io;
    beast::tcp_stream stream{io};
    beast::flat_buffer buffer;
};

PageConnection::PageConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    impl_->stream.expires_after(std::chrono::seconds(10));
    impl_->stream.connect(loopback(port));
}

PageConnection::~PageConnection() = default;

PageResponse PageConnection::request(std::string method, std::string target,
                                     std::vector<std::pair<std::string, std::string>> headers) {
    http::request<http::empty_body> req{http::string_to_verb(method), target, 11};
    for (const auto& [n, v] : headers) req.insert(n, v);
    http::write(impl_->stream, req);
    http::response_parser<http::string_body> parser;
    if (method == "HEAD") parser.skip(true);
    http::read(impl_->stream, impl_->buffer, parser);
    auto res = parser.release();
    PageResponse out;
    out.status = res.result_int();
    for (const auto& field : res)
        out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = std::move(res.body());
    return out;
}

PageResponse page_request(std::uint16_t port, std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers) {
    return PageConnection(port).request(std::move(method), std::move(target), std::move(headers));
}

std::vector<std::pair<std::string, std::string>> page_headers(std::uint16_t port,
                                                              const std::string& cookie) {
    std::string host = "127.0.0.1:" + std::to_string(port);
    return {{"Host", host}, {"Origin", "http://" + host}, {"Cookie", cookie}};
}

std::string page_upgrade_request(std::uint16_t port, const std::string& cookie) {
    std::string host = "127.0.0.1:" + std::to_string(port);
    return "GET /ipc HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
           "\r\nCookie: " + cookie +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

std::string page_cookie(std::uint16_t port, const std::string& page_url) {
    std::string target = page_url.substr(page_url.find('/', std::string("http://").size()));
    auto res = page_request(port, "GET", target, {{"Host", "127.0.0.1:" + std::to_string(port)}});
    auto cookie = res.header("Set-Cookie");
    if (res.status != 303 || !cookie) throw std::runtime_error("no cookie for the page URL");
    return cookie->substr(0, cookie->find(';'));
}

// One runtime for every bare connection, so that each costs the test one descriptor only.
asio::io_context& raw_io() {
    static asio::io_context io;
    return io;
}

struct RawConnection::Impl {
    tcp::socket socket{raw_io()};
};

RawConnection::RawConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    impl_->socket.connect(loopback(port));
}
RawConnection::~RawConnection() = default;
RawConnection::RawConnection(RawConnection&&) noexcept = default;
RawConnection& RawConnection::operator=(RawConnection&&) noexcept = default;

bool RawConnection::send(std::string_view bytes) {
    beast::error_code ec;
    asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
}

bool RawConnection::closed_within(std::chrono::milliseconds limit) {
    auto& socket = impl_->socket;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    bool closed = false;
    bool done = false;
    std::function<void()> read = [&] {
        socket.async_read_some(asio::buffer(buffer), [&](beast::error_code ec, std::size_t) {
            if (!ec) return read();
            closed = ec != asio::error::operation_aborted;
            done = true;
        });
    };
    read();
    auto& io = raw_io();
    io.restart();
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
    if (!done) {
        socket.cancel();
        io.restart();
        io.run();
    }
    return closed;
}

struct PageSocket::Impl {
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws{io};
    // One read stays outstanding across calls of receive(), so a time limit never cancels
    // it (a cancelled read would end the WebSocket).
    beast::flat_buffer buffer;
    bool reading = false;
    bool done = false;
    beast::error_code ec;
};

PageSocket::PageSocket(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers)
    : impl_(std::make_unique<Impl>()) {
    auto& ws = impl_->ws;
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(ws).connect(loopback(port));
    // As the page's browser sends (Chromium turns Nagle's delay off on its sockets): calls
    // sent together leave together, so what a test or a benchmark sees of the replies is the
    // transport's own doing.
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    std::string host = "127.0.0.1:" + std::to_string(port);
    for (const auto& [n, v] : headers)
        if (same_name(n, "Host")) host = v;
    ws.set_option(
        beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& req) {
            for (const auto& [n, v] : headers)
                if (!same_name(n, "Host")) req.set(n, v);
        }));
    beast::websocket::response_type response;
    boost::system::error_code ec;
    ws.handshake(response, host, "/ipc", ec);
    // What the server answered says which check turned the page away.
    if (ec)
        throw std::runtime_error("page socket at port " + std::to_string(port) + ": " +
                                 ec.message() + " (" + std::to_string(response.result_int()) + " " +
                                 response.body() + ")");
    beast::get_lowest_layer(ws).expires_never();
}

PageSocket::~PageSocket() {
    close();
}

void PageSocket::send(const json::Value& message) {
    send_raw(json::to_compact(message));
}

void PageSocket::send_raw(std::string_view message, bool binary) {
    impl_->ws.binary(binary);
    impl_->ws.write(asio::buffer(message.data(), message.size()));
}

std::optional<json::Value> PageSocket::receive(std::chrono::milliseconds limit) {
    auto& impl = *impl_;
    if (!impl.reading) {
        impl.reading = true;
        impl.done = false;
        impl.ws.async_read(impl.buffer, [&impl](beast::error_code e, std::size_t) {
            impl.ec = e;
            impl.done = true;
        });
    }
    impl.io.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!impl.done && std::chrono::steady_clock::now() < deadline)
        impl.io.run_one_until(deadline);
    if (!impl.done) return std::nullopt;
    impl.reading = false;
    if (impl.ec) return std::nullopt;
    auto parsed = json::parse(beast::buffers_to_string(impl.buffer.data()));
    impl.buffer.consume(impl.buffer.size());
    if (!parsed) return std::nullopt;
    return *parsed;
}

bool PageSocket::closed_within(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!receive(left) && !impl_->reading && impl_->ec) return true;
    }
}

void PageSocket::close() {
    if (!impl_) return;
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

}  // namespace ombrel::test
