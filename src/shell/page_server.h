#pragma once
// The page transport: the client serves its page and carries the page's IPC over HTTP and
// one WebSocket per page on 127.0.0.1, at a port the system picks. Nothing else listens.
//
// - Every request must pass PageAccess (Host, Origin, the per-run secret); a refused one gets
//   403 with a fixed body that echoes nothing of it. A request with more than one Host gets
//   400. No CORS headers are ever sent.
// - Every program of every local account can connect, so what a connection may hold before
//   it shows the secret is bounded: its headers must arrive within kHeaderDeadline, and at
//   most kMaxUnprovenConnections such connections stay open (a new one ends the oldest).
//   An accept that fails for want of descriptors or memory ends the oldest such connection
//   to make room; any other failed accept, and one where there is none to end, waits
//   kAcceptPause before the next, so a failing accept never spins.
// - GET and HEAD serve the asset table; index.html gets the host script (host_script.h)
//   before the page's own scripts. Stored gzip goes out as it is to a browser that accepts
//   it, else decompressed.
// - The WebSocket "/ipc" carries the messages of ipc.h. Each command call goes to the
//   dispatcher on the main executor with a Reply that answers exactly once (a call that the
//   dispatcher does not know is rejected here); answers for a page that has gone are
//   dropped. A message whose id can be read gets an answer even when the rest cannot
//   ("bad message"); names echoed in error texts are cut to kMaxEchoedName bytes.
// - emit() sends an event to every page that listens to it, in the order of the emit
//   calls; each page has its own queue, so a slow page delays nobody else. A page whose
//   unanswered calls and unsent messages together pass kMaxBacklogBytes, or whose unsent
//   messages pass kMaxBacklogMessages, is disconnected (its host script reconnects).
// - At most kMaxPages pages are connected; a new page's connection ends the oldest one's.
//   A page that reloads opens a fresh connection; the old one's listeners go with it.
// - Every accepted connection sends without Nagle's delay (TCP_NODELAY): the page sends
//   calls together, and each small reply goes out as soon as it is written.
//
// The secret is in page_url() only; nothing here writes it to a log.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "ombrel/common/json.h"
#include "ombrel/common/result.h"
#include "shell/assets.h"
#include "shell/ipc.h"

namespace ombrel::shell {

class Window;

inline constexpr std::size_t kMaxUnprovenConnections = 32;
inline constexpr std::chrono::seconds kHeaderDeadline{10};
inline constexpr std::chrono::milliseconds kAcceptPause{100};
inline constexpr std::size_t kMaxPages = 8;
inline constexpr std::size_t kMaxBacklogBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxBacklogMessages = 65536;
inline constexpr std::size_t kMaxEchoedName = 64;

struct PageServerOptions {
    std::span<const Asset> assets;
    CommandDispatcher dispatch;
    // Where command bodies and the page's host operations run (the main thread's loop).
    boost::asio::any_io_executor main;
    // The window that the page's window operations act on and that learns of the pages'
    // connections and visibility; may be null (those operations then fail) until set_window.
    Window* window = nullptr;
    // The transport's log lines (never the secret).
    std::function<void(std::string)> log;
};

class PageServer {
  public:
    // Binds 127.0.0.1 at a port the system picks and serves on the executor's io_context.
    static Result<std::shared_ptr<PageServer>> start(const boost::asio::any_io_executor& io,
                                                     PageServerOptions options);

    virtual ~PageServer() = default;
    virtual std::uint16_t port() const = 0;
    // "http://127.0.0.1:{port}"
    virtual std::string origin() const = 0;
    // The page's first URL, with the secret. Never log it.
    virtual std::string page_url() const = 0;
    // Sends the event to every listening page; callable from any thread.
    virtual void emit(std::string_view event, const json::Value& payload) = 0;
    // How many pages are connected now.
    virtual std::size_t pages() const = 0;
    // The window from now on (see PageServerOptions::window); it learns at once how many
    // pages are connected. Callable from any thread; the window must outlive the server's
    // use of it (until stop, or set_window(nullptr)).
    virtual void set_window(Window* window) = 0;
    // Stops listening and closes every page's connection.
    virtual void stop() = 0;
};

}  // namespace ombrel::shell
