#pragma once
// The page's commands: the one dispatcher of every call the page makes, and the bodies that
// run at once on the main thread. The asynchronous bodies are in async_commands.h.
//
// Commands (arguments; what a call resolves with, or rejects with):
//   get_state (): the snapshot            get_logs (): the diagnostics' lines
//   connect (serverId, group: text or null): null; the last attempt's error   [task]
//   disconnect (): null                   reclaim_proxy (): null; "proxy:{}", "not_connected"
//   ping_servers (): null once the latency pass has ended                      [task]
//   add_subscription (url): the snapshot; the subscription's error text        [task]
//   refresh_subscription (): the snapshot; "no_subscription" or a download error [task]
//   remove_subscription (): the snapshot  get_sub_url (): the full link, or null
//   set_settings (patch: any value): the snapshot; the settings' error text
//   window_close (): null                 quit_app (): null
//   install_service (): the snapshot; the installation's error text            [task]
//   check_for_updates, install_update (): see updates.h                        [task]
// A missing or ill-typed argument rejects the call before the body runs, with
// "invalid args `{key}` for command `{name}`: {why}".

#include <memory>

#include "shell/ipc.h"

namespace ombrel::app {

class App;

// Handles one call: a synchronous command's body runs at once and has answered when this
// returns; an asynchronous one starts as a task on the runtime and answers when it ends.
// True for the sixteen commands (compared exactly), false for any other name, whose call is
// left for the shell to reject.
bool invoke_handler(const std::shared_ptr<App>& app, shell::Invocation& call);

}  // namespace ombrel::app
