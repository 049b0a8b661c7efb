#pragma once
// The host API that the page reaches the client through: one global `ombrelHost`, made by
// four small scripts that the shell puts into index.html before the page's own scripts:
//   1. the connection: invoke(name, args) -> promise of the command's result (rejected with
//      its error text), listen(event, handler) -> promise of an unlisten function; the
//      handler gets {event, payload} and stays registered, across reconnections too, until
//      it is unlistened, also when the promise was rejected because the connection dropped;
//      each time the connection opens (after the listeners are registered again, before
//      anything the page sends next) the event "ombrel-connected" is dispatched on window;
//   2. the window: window.minimize(), window.toggleMaximize(), window.startDragging(),
//      window.isVisible() -> promise of a boolean; a press of the main button on an element
//      carrying the attribute `data-ombrel-drag-region` starts dragging the window, a double
//      press toggles maximised;
//   3. the link opener: openUrl(url);
//   4. the clipboard: clipboard.readText(), clipboard.writeText(text).
// Nothing else of the shell is reachable from the page. The scripts speak the IPC protocol
// of ipc.h over a WebSocket to "/ipc" of the page's own origin, reconnecting when it drops.

#include <array>
#include <string>
#include <string_view>

namespace ombrel::shell {

// The four scripts, in the order they run.
const std::array<std::string_view, 4>& host_script_parts();

// The document with the four scripts inserted as inline script elements right after the
// opening <head> tag; without one, before the first <script> tag; without one, after a
// leading <!doctype> declaration or at the start.
std::string inject_host_script(std::string_view html);

}  // namespace ombrel::shell
