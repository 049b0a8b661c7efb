#pragma once
// Updates of the client from its signed feed: the background check and the page's two
// commands.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "shell/ipc.h"

namespace ombrel::app {

class App;

// Checks the feed 15 seconds after the start, then every six hours after each check.
boost::asio::awaitable<void> update_check_loop(std::shared_ptr<App> app);

// The bodies of the commands "check_for_updates" and "install_update"; each answers the
// call through its reply.
boost::asio::awaitable<void> check_for_updates(std::shared_ptr<App> app, shell::Reply reply);
boost::asio::awaitable<void> install_update(std::shared_ptr<App> app, shell::Reply reply);

}  // namespace ombrel::app
