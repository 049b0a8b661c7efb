#pragma once
// The window of `--no-window`: no browser is started; the page is opened by whoever has its
// URL. The window counts as visible while a page is connected and reports its document as
// visible; showing and hiding change nothing.

#include <mutex>

#include "shell/window.h"

namespace ombrel::shell {

class PageWindow : public Window {
  public:
    void set_event_handler(WindowEventHandler handler) override;
    Result<void> show() override { return {}; }
    Result<void> hide() override { return {}; }
    Result<void> minimize() override { return {}; }
    Result<void> unminimize() override { return {}; }
    Result<void> set_focus() override { return {}; }
    Result<void> toggle_maximize() override { return {}; }
    Result<void> start_dragging() override { return {}; }
    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<bool> is_focused() override;
    void pages_changed(std::size_t connected) override;
    void page_visibility(bool visible) override;

  private:
    void resized();

    std::mutex mutex_;
    WindowEventHandler handler_;
    std::size_t pages_ = 0;
    bool page_visible_ = true;
};

}  // namespace ombrel::shell
