#pragma once
// A loopback HTTP/1.1 server answering each request from a script: any status, headers
// (repeated names too) and body, and on request a delay before the head, a stall (never
// answers), a trickled body (one byte at a time), a body cut short by a close, or a stall
// part way through the body. It records every request it reads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/byte_stream.h"
#include "support/loopback_server.h"

namespace ombrel::test {

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order

    // The first value of a header, its name compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedResponse {
    unsigned status = 200;
    // Sent in this order; a Content-Length is added unless given here.
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    std::chrono::milliseconds delay{0};    // wait before sending the head
    bool stall = false;                    // read the request, then never answer
    std::chrono::milliseconds trickle{0};  // when set: the body one byte per interval
    bool close = false;                    // end the connection after the body
    // Send the head and this many bytes of the body, then nothing more until the client leaves.
    std::optional<std::size_t> stall_after{};
};

using HttpScript = std::function<ScriptedResponse(const ReceivedRequest&)>;

class LoopbackHttpServer {
  public:
    // Without a script every request gets 200 with the body "ok".
    explicit LoopbackHttpServer(HttpScript script = {});

    std::uint16_t port() const { return server_->port(); }
    // "http://127.0.0.1:{port}{path}"
    std::string url(std::string_view path = "/") const;
    std::vector<ReceivedRequest> requests() const;
    std::size_t connections() const { return server_->connections(); }

  protected:
    LoopbackHttpServer(HttpScript script, StreamOpener opener, std::string origin_host,
                       std::string scheme);

  private:
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

    HttpScript script_;
    StreamOpener opener_;
    std::string host_, scheme_;
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    std::unique_ptr<LoopbackServer> server_;  // last: stopped before the rest goes
};

}  // namespace ombrel::test
