// Linux stand-in of the tray: it records and lets tests click; nothing reaches the desktop.
#include <mutex>

#include "ombrel/platform/tray.h"

namespace ombrel::platform {
namespace {

// Every change only updates a TrayRecord guarded by a mutex, which record() copies out whole;
// clicks just invoke the option callbacks on the caller's thread.
class RecordedTray : public Tray {
  public:
    explicit RecordedTray(TrayOptions options) : options_(std::move(options)) {
        record_.tooltip = options_.tooltip;
        record_.menu = options_.menu;
    }

    Result<void> set_tooltip(std::string_view text) override {
        std::lock_guard lock(mutex_);
        record_.tooltip = text;
        return {};
    }
    Result<void> set_item_text(std::string_view item_id, std::string_view text) override {
        std::lock_guard lock(mutex_);
        // The first item whose non-empty id matches gets the text. Empty ids never match, so an
        // empty item_id always fails.
        for (auto& item : record_.menu)
            if (!item.id.empty() && item.id == item_id) {
                item.text = text;
                return {};
            }
        return make_error("no tray menu item " + std::string(item_id));
    }
    Result<void> show_balloon(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mutex_);
        record_.balloons.emplace_back(title, body);
        return {};
    }
    TrayRecord record() const override {
        std::lock_guard lock(mutex_);
        return record_;
    }
    void click_item(std::string_view item_id) override {
        // The mutex is not held here, so the callback may call back into the tray without blocking
        // on it.
        if (options_.on_menu) options_.on_menu(std::string(item_id));
    }
    void click_icon(const TrayIconEvent& event) override {
        if (options_.on_icon) options_.on_icon(event);
    }

  private:
    TrayOptions options_;
    mutable std::mutex mutex_;
    TrayRecord record_;
};

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
    // An icon with no pixel data is refused here too, although this tray never draws it.
    if (options.icon.rgba.empty()) return make_error("tray icon without pixels");
    return std::unique_ptr<Tray>(new RecordedTray(std::move(options)));
}

}  // namespace ombrel::platform
