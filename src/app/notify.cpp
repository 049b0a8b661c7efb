// Stand-in until the notifications are built: nothing is shown.
#include "app/notify.h"

namespace ombrel::app {

void notify(App&, const state::Notice&) {}

void check_expiry_notice(App&) {}

}  // namespace ombrel::app
