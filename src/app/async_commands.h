#pragma once
// The commands whose work takes seconds to minutes: each runs as a task on the asynchronous
// runtime, started by the dispatcher with its checked arguments, and answers the call through
// its reply when it ends.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shell/ipc.h"

namespace ombrel::app {

class App;

// Some of these are decided when called, on the dispatcher's thread in the order the calls
// came, and run the rest when awaited (docs/command-order.md); each says so.

// Decided when called: raises `subscription_order`, so that an add or a refresh still under
// way stores nothing. Then downloads the link directly (never through the running
// core), emitting "sub_step" "fetch" and, once it has arrived, "servers"; replaces the
// stored subscription (the latency history and the last server go with the old one), saves,
// logs "subscription added: {} servers", publishes, starts a latency pass and resolves with
// the snapshot. A failed download rejects with its error text and changes nothing. A download
// that a later add or removal superseded stores nothing ("subscription not added: another
// change of the subscription came after it") and resolves with the snapshot as it is.
boost::asio::awaitable<void> add_subscription(std::shared_ptr<App> app, shell::Reply reply,
                                              std::string url);

// Downloads the stored link again; on success starts a latency pass and resolves with the
// snapshot, else rejects with the error text ("no_subscription" when none is stored).
boost::asio::awaitable<void> refresh_subscription(std::shared_ptr<App> app, shell::Reply reply);

// Decided when called (engine::begin_connect): connects through the server, or the best of
// the group ("*", "LTE" or a country), or the last server; null once connected or once a
// later command superseded it, else the last attempt's error text.
boost::asio::awaitable<void> connect(std::shared_ptr<App> app, shell::Reply reply,
                                     std::optional<std::string> server_id,
                                     std::optional<std::string> group);

// Runs the latency pass (none while another runs) and resolves with null when it has ended.
boost::asio::awaitable<void> ping_servers(std::shared_ptr<App> app, shell::Reply reply);

// Runs the service program shipped with the client ("service/ombrel-svc.exe" among its
// resources, and nothing else) elevated with "install" on the blocking pool and waits for
// the service; logs the outcome, refreshes the service's information, publishes, and
// resolves with the snapshot or rejects with the installation's error text.
boost::asio::awaitable<void> install_service(std::shared_ptr<App> app, shell::Reply reply);

}  // namespace ombrel::app
