#pragma once
// The page's commands: the one dispatcher of every call the page makes, and the bodies that
// do not wait on the asynchronous runtime. The asynchronous bodies are in async_commands.h.
//
// Commands (arguments; what a call resolves with, or rejects with):
//   get_state (): the snapshot            get_logs (): the diagnostics' lines
//   connect (serverId, group: text or null): null; the last attempt's error   [task]
//   disconnect (): null  [pool]
//   reclaim_proxy (): null; "core_crashed", "proxy:{}", "not_connected"       [pool]
//   ping_servers (): null once the latency pass has ended                      [task]
//   add_subscription (url): the snapshot; the subscription's error text        [task]
//   refresh_subscription (): the snapshot; "no_subscription" or a download error [task]
//   remove_subscription (): the snapshot [pool]  get_sub_url (): the full link, or null
//   set_settings (patch: any value): the snapshot; the settings' error text    [pool]
//   window_close (): null [pool]          quit_app (): null [pool]
//   install_service (): the snapshot; the installation's error text            [task]
//   check_for_updates, install_update (): see updates.h                        [task]
// [task]: a task on the runtime. [pool]: the body runs on the blocking pool, since it stops
// the core or talks to the service (up to a minute), and answers when done; the others
// answer at once on the calling thread. Connect, disconnect, window_close, quit_app,
// remove_subscription, add_subscription and reclaim_proxy take their decision on the calling
// thread before their task or body starts, so that they take effect in the order they came
// (docs/command-order.md).
// A missing or ill-typed argument rejects the call before the body runs, with
// "invalid args `{key}` for command `{name}`: {why}".

#include <memory>

#include "shell/ipc.h"

namespace ombrel::app {

class App;

// Handles one call: a command that answers at once has answered when this returns; a task
// or a body on the blocking pool starts and answers when it ends.
// True for the sixteen commands (compared exactly), false for any other name, whose call is
// left for the shell to reject.
bool invoke_handler(const std::shared_ptr<App>& app, shell::Invocation& call);

}  // namespace ombrel::app
