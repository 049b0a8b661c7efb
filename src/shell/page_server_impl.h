#pragma once
// Inside the page transport: the server and one WebSocket session per page (page_server.h
// states the contract). The HTTP side is in page_http.cpp, the IPC side in page_session.cpp.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "ombrel/common/channels.h"
#include "shell/page_access.h"
#include "shell/page_server.h"

namespace ombrel::shell {

class PageServerImpl;

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

class PageSession : public std::enable_shared_from_this<PageSession> {
  public:
    PageSession(std::weak_ptr<PageServerImpl> server, WebSocket ws);

    // Reads the page's messages until the connection ends; the writer runs beside it.
    boost::asio::awaitable<void> run();

    // Queues a message for the page; from any thread. Dropped once the page has gone.
    void send(std::string message);
    bool listens(std::string_view event);
    void listen(std::string event, bool on);
    // Ends the connection; from any thread.
    void close();

  private:
    boost::asio::awaitable<void> write_loop(UnboundedReceiver<std::string> queue);
    void dispatch(const std::string& text);

    std::weak_ptr<PageServerImpl> server_;
    WebSocket ws_;
    std::mutex mutex_;
    std::optional<UnboundedSender<std::string>> out_;
    std::set<std::string, std::less<>> events_;
    std::atomic<std::size_t> backlog_{0};
};

class PageServerImpl : public PageServer, public std::enable_shared_from_this<PageServerImpl> {
  public:
    PageServerImpl(boost::asio::ip::tcp::acceptor acceptor, std::uint16_t port,
                   PageServerOptions options);

    std::uint16_t port() const override { return port_; }
    std::string origin() const override { return access_.origin(); }
    std::string page_url() const override { return access_.page_url(); }
    void emit(std::string_view event, const json::Value& payload) override;
    std::size_t pages() const override;
    void set_window(Window* window) override;
    void stop() override;

    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

    void add(const std::shared_ptr<PageSession>& session);
    void remove(const PageSession* session);
    const PageServerOptions& options() const { return options_; }
    Window* window() const { return window_.load(); }

  private:
    void pages_changed(std::size_t count);

    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_;
    PageServerOptions options_;
    PageAccess access_;
    std::atomic<Window*> window_;
    mutable std::mutex mutex_;  // taken before a session's own mutex, never after
    std::vector<std::shared_ptr<PageSession>> sessions_;
    bool stopped_ = false;
};

}  // namespace ombrel::shell
