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

// The cookie the transport hands out for the page URL ("ombrel_session=...").
std::string page_cookie(std::uint16_t port, const std::string& page_url);

// The page's WebSocket "/ipc".
class PageSocket {
  public:
    // Connects with the given headers (Host, Origin, Cookie...); throws when the handshake is
    // refused.
    PageSocket(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers);
    ~PageSocket();

    void send(const json::Value& message);
    // The next message, or nullopt when none comes within the limit or the connection ended.
    std::optional<json::Value> receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The headers of the real page: its Host, its Origin and the cookie.
std::vector<std::pair<std::string, std::string>> page_headers(std::uint16_t port,
                                                              const std::string& cookie);

}  // namespace ombrel::test
