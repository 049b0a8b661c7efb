#pragma once
// A client of the page transport for tests: plain HTTP requests with any headers, and the
// page's WebSocket with its IPC messages. Blocking, with time limits.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ombrel/common/json.h"

namespace ombrel::test {

struct PageResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first value of a header, the name compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// One request on a fresh connection; the headers are sent as given (Host too: none is
// added), so tests can send what a foreign page would.
PageResponse page_request(std::uint16_t port, std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers);

// An HTTP connection to the transport that stays open between its requests, as a browser
// keeps one. Blocking; the connection ends with the object.
class PageConnection {
  public:
    explicit PageConnection(std::uint16_t port);
    ~PageConnection();

    // Sends the request as page_request() does and reads its response.
    PageResponse request(std::string method, std::string target,
                         std::vector<std::pair<std::string, std::string>> headers);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The cookie the transport hands out for the page URL ("{name}={secret}").
std::string page_cookie(std::uint16_t port, const std::string& page_url);

// The page's WebSocket "/ipc".
class PageSocket {
  public:
    // Connects with the given headers (Host, Origin, Cookie...); throws when the handshake is
    // refused.
    PageSocket(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers);
    ~PageSocket();

    void send(const json::Value& message);
    // A message as it is, valid JSON or not; as a binary frame when asked.
    void send_raw(std::string_view message, bool binary = false);
    // The next message, or nullopt when none comes within the limit or the connection ended.
    std::optional<json::Value> receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Whether the transport ends the connection within the limit; messages before are dropped.
    bool closed_within(std::chrono::milliseconds limit);
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A bare TCP connection to the transport, as any local program can open one: it sends what
// it is given and reads nothing. Blocking; the connection ends with the object.
class RawConnection {
  public:
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(RawConnection&&) noexcept;
    RawConnection& operator=(RawConnection&&) noexcept;

    // False when the bytes could not all be sent (the transport ended the connection).
    bool send(std::string_view bytes);
    // Whether the transport ends the connection within the limit (what it sends before is
    // read and dropped).
    bool closed_within(std::chrono::milliseconds limit);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The request that opens the page's WebSocket, as the page sends it with its cookie; a
// RawConnection that sends it holds a page that never reads or writes again.
std::string page_upgrade_request(std::uint16_t port, const std::string& cookie);

// The headers of the real page: its Host, its Origin and the cookie.
std::vector<std::pair<std::string, std::string>> page_headers(std::uint16_t port,
                                                              const std::string& cookie);

}  // namespace ombrel::test
