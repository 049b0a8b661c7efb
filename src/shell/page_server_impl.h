#pragma once
// Inside the page transport: the server and one WebSocket session per page (page_server.h
// states the contract). The HTTP side is in page_http.cpp, the IPC side in page_session.cpp.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "ombrel/common/channels.h"
#include "shell/page_access.h"
#include "shell/page_server.h"

namespace ombrel::shell {

// The page transport's awaits give their error with their result instead of throwing.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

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
    void dispatch(const std::string& text, bool is_text);
    // Queues a message, first releasing the bytes of the call it answers (0 for an event).
    void deliver(std::string message, std::size_t answered_call);
    // Counts a call of that many bytes until it is answered; false (and the connection
    // ends) when the page's bounds do not hold it.
    bool take_call(std::size_t bytes);
    bool within_bounds(std::size_t more_bytes) const;  // with mutex_ held

    std::weak_ptr<PageServerImpl> server_;
    WebSocket ws_;
    std::mutex mutex_;
    std::optional<UnboundedSender<std::string>> out_;
    std::set<std::string, std::less<>> events_;
    std::size_t backlog_ = 0;        // unsent messages, under mutex_
    std::size_t backlog_bytes_ = 0;  // and their bytes
    std::size_t calls_bytes_ = 0;    // the bytes of calls not answered yet, under mutex_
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

    // One HTTP connection. Until it shows the secret it is on the server's list of unproven
    // connections, from which the server may end it (see kMaxUnprovenConnections).
    struct Connection {
        explicit Connection(boost::asio::ip::tcp::socket socket) : stream(std::move(socket)) {}
        boost::beast::tcp_stream stream;
        std::list<std::weak_ptr<Connection>>::iterator entry;  // under unproven_mutex_
        bool listed = false;                                   // under unproven_mutex_
    };
    // Puts a new connection on the list; the oldest one, taken off it, when the list is
    // then longer than kMaxUnprovenConnections.
    std::shared_ptr<Connection> track_unproven(const std::shared_ptr<Connection>& connection);
    // Takes the oldest connection off the list; null when there is none.
    std::shared_ptr<Connection> take_oldest_unproven();
    // Takes the connection off the list once it has shown the secret; false when it was
    // taken off to be ended meanwhile.
    bool prove(Connection& connection);
    // Takes the connection off the list when it ends.
    void untrack(Connection& connection);
    // Ends a connection taken off the list; done when the awaitable completes.
    static boost::asio::awaitable<void> end_connection(std::shared_ptr<Connection> connection);
    boost::asio::awaitable<void> serve(std::shared_ptr<Connection> connection);

    void add(const std::shared_ptr<PageSession>& session);
    void remove(const PageSession* session);
    const PageServerOptions& options() const { return options_; }
    Window* window() const { return window_.load(); }
    // Runs use(window) on the main executor with the window of that moment (null when there
    // is none by then). A window handed over before a set_window that replaced it may be gone
    // by the time the main executor gets there; the server's own hold keeps the window from
    // changing while it is used.
    template <class Use>
    void use_window_on_main(Use use) {
        boost::asio::post(options_.main, [self = shared_from_this(), use = std::move(use)]() mutable {
            std::lock_guard lock(self->window_use_);
            use(self->window_.load());
        });
    }

  private:
    void pages_changed(std::size_t count);
    std::shared_ptr<Connection> take_oldest_locked();

    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_;
    PageServerOptions options_;
    PageAccess access_;
    std::atomic<Window*> window_;
    std::mutex window_use_;  // held while the window is used on the main executor, and to change it
    mutable std::mutex mutex_;  // taken before a session's own mutex, never after
    std::vector<std::shared_ptr<PageSession>> sessions_;  // oldest first
    bool stopped_ = false;
    std::mutex unproven_mutex_;
    std::list<std::weak_ptr<Connection>> unproven_;  // oldest first
};

}  // namespace ombrel::shell
