#include "support/loopback_http.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

#include "ombrel/common/ascii.h"

namespace ombrel::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

ReceivedRequest parse_head(std::string_view head) {
    ReceivedRequest request;
    bool first = true;
    while (!head.empty()) {
        auto end = head.find("\r\n");
        std::string_view line = head.substr(0, end);
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
        if (first) {
            first = false;
            auto a = line.find(' ');
            auto b = line.find(' ', a == std::string_view::npos ? a : a + 1);
            request.method = std::string(line.substr(0, a));
            if (a != std::string_view::npos)
                request.target = std::string(line.substr(a + 1, b - a - 1));
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim(line.substr(colon + 1))));
    }
    return request;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::unique_ptr<ByteStream>> open_plain_stream(tcp::socket socket) {
    co_return std::make_unique<AsioByteStream<tcp::socket>>(std::move(socket));
}

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return v;
    return std::nullopt;
}

LoopbackHttpServer::LoopbackHttpServer(HttpScript script)
    : LoopbackHttpServer(std::move(script), open_plain_stream, "127.0.0.1", "http") {}

LoopbackHttpServer::LoopbackHttpServer(HttpScript script, StreamOpener opener,
                                       std::string origin_host, std::string scheme)
    : script_(std::move(script)),
      opener_(std::move(opener)),
      host_(std::move(origin_host)),
      scheme_(std::move(scheme)) {
    if (!script_) script_ = [](const ReceivedRequest&) { return ScriptedResponse{200, {}, "ok"}; };
    server_ = std::make_unique<LoopbackServer>(
        [this](tcp::socket socket) { return serve(std::move(socket)); });
}

std::string LoopbackHttpServer::url(std::string_view path) const {
    return scheme_ + "://" + host_ + ":" + std::to_string(port()) + std::string(path);
}

std::vector<ReceivedRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

asio::awaitable<void> LoopbackHttpServer::serve(tcp::socket socket) {
    auto stream = co_await opener_(std::move(socket));
    std::string data;
    char buffer[4096];
    // Serves requests on the connection until the client closes it: a client that reused
    // connections would be seen here as fewer connections than requests.
    for (;;) {
        std::size_t end;
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            if (data.size() > 65536) co_return;
            std::size_t n = co_await stream->read_some(asio::buffer(buffer));
            data.append(buffer, n);
        }
        ReceivedRequest request = parse_head(std::string_view(data).substr(0, end));
        data.erase(0, end + 4);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        ScriptedResponse response = script_(request);

        if (response.delay.count() > 0) co_await sleep_for(response.delay);
        if (response.stall) {
            for (;;) co_await stream->read_some(asio::buffer(buffer));  // until the client leaves
        }
        const bool trickle = response.trickle.count() > 0;
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Scripted\r\n";
        bool has_length = false;
        for (const auto& [name, value] : response.headers) {
            has_length = has_length || ascii_iequals(name, "content-length");
            head += name + ": " + value + "\r\n";
        }
        if (!has_length) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        if (trickle) head += "Connection: close\r\n";
        head += "\r\n";

        if (response.stall_after) {
            head += response.body.substr(0, *response.stall_after);
            co_await stream->write_all(asio::buffer(head));
            for (;;) co_await stream->read_some(asio::buffer(buffer));  // until the client leaves
        }
        if (!trickle) {
            head += response.body;
            co_await stream->write_all(asio::buffer(head));
            if (response.close) co_return;
            continue;
        }
        co_await stream->write_all(asio::buffer(head));
        for (char c : response.body) {
            co_await sleep_for(response.trickle);
            co_await stream->write_all(asio::buffer(&c, 1));
        }
        co_return;
    }
}

}  // namespace ombrel::test
