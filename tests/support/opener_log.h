#pragma once
// The lines the link opener logs while one of these lives (set_open_url_log); it logs
// nowhere again afterwards.

#include <mutex>
#include <string>
#include <vector>

#include "ombrel/platform/open_url.h"

namespace ombrel::test {

class OpenerLog {
  public:
    OpenerLog() {
        platform::set_open_url_log([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~OpenerLog() { platform::set_open_url_log({}); }
    OpenerLog(const OpenerLog&) = delete;
    OpenerLog& operator=(const OpenerLog&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace ombrel::test
