#pragma once
// A Chromium-family browser that shows one page as an application window, with a profile
// folder of the client's own, started and controlled by this process.
//
// Windows: Microsoft Edge, found through its registered application path (per user, then
// per machine), controlled over Win32 on its top-level window. Linux: Chromium (the program
// in $OMBREL_BROWSER, else "chromium" on the PATH), controlled over the DevTools protocol on
// its descriptors 3 and 4 (--remote-debugging-pipe; no debugging port is opened); without a
// display it runs headless. On Linux, where other users can read a command line, the page's
// address (it carries the secret) goes over the pipe, never on the command line; Windows
// shows a process's command line to its own user and administrators only. Linux has no hiding of a browser window over that protocol: the
// stand-in minimises it and counts it as hidden until it is shown.
//
// Every operation waits at most a few seconds for the browser; errors are texts.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ombrel/common/result.h"

namespace ombrel::platform {

struct BrowserOptions {
    std::string url;                        // the page; the secret inside is never logged
    std::filesystem::path profile_dir;      // the browser's own profile folder
    int width = 1120, height = 720;         // inner size in logical pixels
    std::string background = "0A0B11";      // RGB in hexadecimal, shown before the page paints
    std::function<void()> on_gone;          // the browser ended (closed by the user, or died);
                                            // not called after close()
};

class Browser {
  public:
    // The browser's program, or an error naming what is missing.
    static Result<std::filesystem::path> find_program();
    // Starts the browser with the page; it opens shown, centred where the system allows.
    static Result<std::unique_ptr<Browser>> launch(const BrowserOptions& options);

    virtual ~Browser() = default;  // ends the browser when it still runs

    virtual bool running() = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> minimize() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> focus() = 0;
    virtual Result<void> toggle_maximize() = 0;
    virtual Result<void> start_dragging() = 0;
    virtual Result<bool> visible() = 0;
    virtual Result<bool> minimized() = 0;
    virtual Result<bool> focused() = 0;
    // Ends the browser without calling on_gone.
    virtual void close() = 0;
    virtual std::uint32_t pid() = 0;
};

}  // namespace ombrel::platform
