// Stand-in until the updates are built: no check is made and nothing is found.
#include "app/updates.h"

namespace ombrel::app {

boost::asio::awaitable<void> update_check_loop(std::shared_ptr<App>) {
    co_return;
}

boost::asio::awaitable<void> check_for_updates(std::shared_ptr<App>, shell::Reply reply) {
    reply.resolve(nullptr);
    co_return;
}

boost::asio::awaitable<void> install_update(std::shared_ptr<App>, shell::Reply reply) {
    reply.reject("no_update");
    co_return;
}

}  // namespace ombrel::app
