#pragma once
// The main window as a browser window (platform/browser.h) showing the page. The browser is
// started on the first show and again on a show after it was closed or died; the client
// itself goes on running either way. When the user closes the browser, the window reports
// CloseRequested. The page's visibility reports raise Resized.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>

#include "ombrel/platform/browser.h"
#include "shell/window.h"

namespace ombrel::shell {

struct BrowserWindowOptions {
    std::filesystem::path profile_dir;  // the browser's profile folder of the client's own
    int width = 1120, height = 720;     // logical pixels
    std::string background = "0A0B11";
};

class BrowserWindow : public Window {
  public:
    explicit BrowserWindow(BrowserWindowOptions options);
    ~BrowserWindow() override;

    // The page's URL; set before the first show.
    void set_page_url(std::string url);

    void set_event_handler(WindowEventHandler handler) override;
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> minimize() override;
    Result<void> unminimize() override;
    Result<void> set_focus() override;
    Result<void> toggle_maximize() override;
    Result<void> start_dragging() override;
    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<bool> is_focused() override;
    void page_visibility(bool visible) override;

    // The running browser's process id, for diagnostics and tests.
    std::optional<std::uint32_t> browser_pid();

  private:
    // The running browser, or an error when none runs (nothing is started).
    Result<platform::Browser*> running();
    void raise(WindowEventKind kind);

    BrowserWindowOptions options_;
    std::mutex mutex_;
    std::string url_;
    WindowEventHandler handler_;
    std::unique_ptr<platform::Browser> browser_;
    std::vector<std::unique_ptr<platform::Browser>> ended_;  // destroyed with the window
};

}  // namespace ombrel::shell
