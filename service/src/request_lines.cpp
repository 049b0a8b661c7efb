#include "request_lines.h"

#include <utility>

namespace ombrel::service {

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
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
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
