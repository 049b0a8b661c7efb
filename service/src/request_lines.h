#pragma once
// Cuts the bytes of a pipe connection into request lines: each ends at "\n", and one "\r"
// before it goes with it. At the end of the stream a last line without "\n" still counts,
// as it is. A line longer than the cap is refused: it ends the session.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::service {

class RequestLines {
  public:
    explicit RequestLines(std::size_t max_line) : max_line_(max_line) {}

    void append(std::string_view bytes);

    // The next complete line, or nullopt when more bytes are needed (or the line is too
    // long; see too_long).
    std::optional<std::string> next();

    // At the end of the stream: the last line when bytes without "\n" are left. The stream
    // counts as ended from then on: nothing more can come.
    std::optional<std::string> rest();
    bool ended() const { return ended_; }

    // The pending line has grown beyond the cap without ending.
    bool too_long() const { return too_long_; }

  private:
    std::size_t max_line_;
    std::string pending_;
    std::size_t searched_ = 0;  // bytes of pending_ known to hold no "\n"
    bool too_long_ = false;
    bool ended_ = false;
};

}  // namespace ombrel::service
