#pragma once
// The client program's entry: the one switch of its command line, the shell's set-up (the
// plug-ins, the handlers, the manifest, the page transport), the event loop on the main
// thread, and what happens at its end.

#include <string>
#include <string_view>
#include <vector>

namespace ombrel::app {

class App;
enum class RunEvent;

// The program's main function; returns the process's exit code (the event loop's end goes
// through on_app_exit first). "--minimized" starts without showing the window;
// "--no-window" runs without a browser and prints "page: {address}" for one.
int app_main(int argc, char** argv);

// Whether an argument, the program path included, is exactly "--minimized".
bool started_minimized(const std::vector<std::string>& args);

// The handler of the run loop's events. On its end (RunEvent::Exit), once per application
// (the end of the user's session runs it from the tray before the loop ends; whichever comes
// second returns only once the first has done the work), in this order: the
// Discord presence is cleared; the connection generation is raised and the core, the
// pending core, the proxy backup and our proxy port are taken out of the state; the user's
// system proxy is given back; the tunnel is torn down; "[app] exit" is logged; the core is
// stopped; the settings are saved. Every other event is ignored.
void on_app_exit(App& app, RunEvent event);

// Ends the program at once with the message on standard error: for the start-up failures
// without which the client cannot run.
[[noreturn]] void fatal(std::string_view message);

}  // namespace ombrel::app
