// Stand-in until the start-up tasks are built: they end at once.
#include "app/startup_tasks.h"

namespace ombrel::app {

boost::asio::awaitable<void> check_stale_kill_switch(std::shared_ptr<App>) {
    co_return;
}

boost::asio::awaitable<void> startup_sequence(std::shared_ptr<App>, bool) {
    co_return;
}

}  // namespace ombrel::app
