#include "request_lines.h"

#include <algorithm>
#include <utility>

namespace ombrel::service {

void RequestLines::append(std::string_view bytes) {
    // A line that outgrows its first allocation gets room for the longest line at once:
    // growing by doubling would hold the old text and the new, nearly twice the cap, at
    // the moment of each move, in every session at the same time.
    const std::size_t needed = pending_.size() + bytes.size();
    if (needed > pending_.capacity() && !pending_.empty())
        pending_.reserve(std::max(needed, max_line_ + 1 + bytes.size()));
    pending_.append(bytes);
}

std::optional<std::string> RequestLines::next() {
    if (too_long_) return std::nullopt;
    std::size_t end = pending_.find('\n', searched_);
    if (end == std::string::npos) {
        searched_ = pending_.size();
        too_long_ = pending_.size() > max_line_;
        return std::nullopt;
    }
    if (end > max_line_) {
        too_long_ = true;
        return std::nullopt;
    }
    std::string line;
    if (end + 1 == pending_.size()) {
        // The usual case, one request per write: the text is handed over, not copied.
        line = std::exchange(pending_, std::string());
        line.pop_back();
    } else {
        line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
    }
    searched_ = 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> RequestLines::rest() {
    ended_ = true;
    if (too_long_ || pending_.empty()) return std::nullopt;
    searched_ = 0;
    return std::exchange(pending_, std::string());
}

}  // namespace ombrel::service
