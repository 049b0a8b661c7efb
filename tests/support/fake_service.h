#pragma once
// A stand-in server on the service's pipe, in the test's own process: it answers each
// request line as its script says and records what happened, in order.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ombrel::test {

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
