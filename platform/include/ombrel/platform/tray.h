#pragma once
// The notification-area icon with its menu, and the balloon notifications it shows.
//
// Windows: Shell_NotifyIconW on a hidden window of the tray's own thread; the menu opens on
// a right click; a balloon is what Windows 10 and 11 show as a toast. Linux stand-in: no
// desktop icon; the tray records its tooltip, items and balloons, and tests click its items
// and icon through the same object.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/platform/icon_resource.h"
#include "ombrel/common/result.h"

namespace ombrel::platform {

// A menu entry; an empty id makes a separator.
struct TrayMenuItem {
    std::string id;
    std::string text;
};

enum class TrayMouseButton { left, right, middle };
enum class TrayButtonState { down, up };

// A click on the icon (the other mouse events of the icon are not reported).
struct TrayIconEvent {
    TrayMouseButton button = TrayMouseButton::left;
    TrayButtonState state = TrayButtonState::up;
    bool double_click = false;
};

struct TrayOptions {
    std::string id;
    RgbaImage icon;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = false;
    // Called on the tray's own thread.
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayIconEvent& event)> on_icon;
    // Called once on the tray's own thread when the user's session ends (sign-out, restart,
    // shutdown), which only Windows reports here: the tray's hidden window receives the
    // system's end-session messages whatever the program's other windows do. The query is
    // agreed to; the system may end the process as soon as the window has answered the end
    // itself, so the window answers only once this has returned. (On Linux the end of a
    // session reaches a program as SIGTERM.)
    std::function<void()> on_session_end;
};

// What the tray shows now, and every balloon it was asked to show.
struct TrayRecord {
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    std::vector<std::pair<std::string, std::string>> balloons;  // title, body
};

class Tray {
  public:
    static Result<std::unique_ptr<Tray>> create(TrayOptions options);
    virtual ~Tray() = default;  // removes the icon

    virtual Result<void> set_tooltip(std::string_view text) = 0;
    virtual Result<void> set_item_text(std::string_view item_id, std::string_view text) = 0;
    // A notification with a title and a body, shown by the icon.
    virtual Result<void> show_balloon(std::string_view title, std::string_view body) = 0;

    virtual TrayRecord record() const = 0;
    // As the user would: choose a menu item, click the icon. The handlers run as for a real
    // click (on Windows through the tray window's messages).
    virtual void click_item(std::string_view item_id) = 0;
    virtual void click_icon(const TrayIconEvent& event) = 0;
};

}  // namespace ombrel::platform
