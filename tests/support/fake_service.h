#pragma once
// A stand-in server on the service's pipe, in the test's own process: it answers each
// request line as its script says and records what happened, in order.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "svc/service_client.h"

namespace ombrel::test {

// While it lives, the client's calls believe any server of the service's pipe (a stand-in
// runs as the test's own user, not as the system), with the time limits given; the access
// before it comes back at its end. Made before an application harness, it is also the
// application's access.
class TrustedServicePipe {
  public:
    explicit TrustedServicePipe(
        std::optional<std::chrono::milliseconds> request_limit = std::nullopt,
        std::optional<std::chrono::milliseconds> start_limit = std::nullopt);
    ~TrustedServicePipe();
    TrustedServicePipe(const TrustedServicePipe&) = delete;
    TrustedServicePipe& operator=(const TrustedServicePipe&) = delete;

  private:
    svc::ServiceAccess old_;
};

class FakeService {
  public:
    struct Answer {
        std::string bytes;   // written as they are (a reply line ends with "\n")
        bool close = false;  // then ends the connection
        bool hang = false;   // never answers; the connection stays open
    };
    // Called with each request line (without its line feed) and the connection's number.
    using Script = std::function<Answer(const std::string& line, int connection)>;

    explicit FakeService(Script script);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // "accept N", "line N TEXT", "end N" (the client closed connection N), in order.
    std::vector<std::string> events() const;
    // Waits (bounded) until the event has been recorded.
    bool wait_for_event(const std::string& event) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace ombrel::test
