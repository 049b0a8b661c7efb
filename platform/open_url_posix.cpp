// xdg-open is started on a thread of its own, so that the fork and exec never hold up the
// caller (the page's host calls run on the main thread), and is waited for there, so that
// no ended opener stays behind as a zombie. xdg-open may wait for the program it hands the
// address to; the opens queued or running at once are bounded.
#include <cerrno>
#include <filesystem>
#include <list>
#include <string>

#include "ombrel/platform/open_url.h"
#include "ombrel/platform/os_error.h"
#include "ombrel/platform/process.h"
#include "open_url_queue.h"

namespace ombrel::platform {
namespace {

constexpr auto kReapInterval = std::chrono::milliseconds(100);

struct Open {
    std::filesystem::path opener;
    std::string url;
};

[[noreturn]] void open_loop(detail::OpenQueue<Open>& queue) {
    std::list<Process> children;
    for (;;) {
        // While children run, look in on them now and then; otherwise sleep until asked.
        auto starting = queue.take(children.size(), children.empty()
                                                        ? std::nullopt
                                                        : std::optional(kReapInterval));
        for (auto& open : starting) {
            ProcessOptions options;
            options.program = open.opener;
            options.args = {open.url};
            auto child = Process::spawn(options);
            if (!child) {
                detail::log_failed_open(child.error());
                continue;
            }
            children.push_back(std::move(*child));
        }
        for (auto it = children.begin(); it != children.end();) {
            auto exited = it->try_wait();
            it = !exited || *exited ? children.erase(it) : std::next(it);
        }
    }
}

}  // namespace

Result<void> open_url(std::string_view url) {
    static auto& queue = detail::OpenQueue<Open>::start(open_loop);
    std::filesystem::path opener = find_program_on_path("xdg-open");
    if (opener.empty()) return make_error(os_error_text(ENOENT));
    if (!queue.submit({std::move(opener), std::string(url)})) return make_error(os_error_text(EAGAIN));
    return {};
}

}  // namespace ombrel::platform
