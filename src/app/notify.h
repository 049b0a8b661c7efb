#pragma once
// Notifications to the user, and the warning before the subscription ends.

#include <string>

#include "state/notice.h"

namespace ombrel::app {

class App;

// The title and body of a notice: English when lang is exactly "en", Russian otherwise.
struct NoticeText {
    std::string title;
    std::string body;
};
NoticeText notice_text(const state::Notice& notice, std::string_view lang);

// Shows one notification for the notice in the settings' language, unless notifications
// are switched off or the user is looking at the main window (visible, not minimised and
// focused; a failed query counts as not looking, except that of the minimised state, after
// which the focus decides). A failure to show is logged as "notification not shown: {}".
// Takes the state lock itself.
void notify(App& app, const state::Notice& notice);

// Warns once per UTC day from three days (259200 s) before the subscription's end, and
// every day once it has ended: the day stamp is written and saved first, then ExpiresSoon
// (whole days left, at least 1) or Expired goes to notify. Takes the state lock itself.
void check_expiry_notice(App& app);

}  // namespace ombrel::app
