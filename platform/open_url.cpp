#include <memory>
#include <mutex>

#include "ombrel/platform/open_url.h"
#include "open_url_queue.h"

namespace ombrel::platform {
namespace {

std::mutex g_log_mutex;
std::shared_ptr<const std::function<void(const std::string&)>> g_log;

}  // namespace

void set_open_url_log(std::function<void(const std::string& line)> log) {
    std::lock_guard lock(g_log_mutex);
    g_log = log ? std::make_shared<const std::function<void(const std::string&)>>(std::move(log))
                : nullptr;
}

namespace detail {

void log_failed_open(const std::string& error) {
    std::shared_ptr<const std::function<void(const std::string&)>> log;
    {
        std::lock_guard lock(g_log_mutex);
        log = g_log;
    }
    if (log) (*log)("the system could not open a link: " + error);
}

}  // namespace detail
}  // namespace ombrel::platform
