#pragma once
// Notifications to the user, and the warning before the subscription ends.

#include "state/notice.h"

namespace ombrel::app {

class App;

// Shows one notification for the notice in the settings' language, unless notifications
// are switched off or the user is looking at the main window. Takes the state lock itself.
void notify(App& app, const state::Notice& notice);

// Warns once per UTC day from three days before the subscription's end, and every day once
// it has ended. Takes the state lock itself.
void check_expiry_notice(App& app);

}  // namespace ombrel::app
