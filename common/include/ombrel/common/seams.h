#pragma once
// Named points between a command's decision and what it commits, where a test may hold the
// job that reached them. The order of commands that cross is the hard part of the client:
// a test holds the first one at its seam, sends the second, releases the first, and looks
// at where the system ended. Nothing is held unless a test has installed a handler; the
// cost of a seam is then one atomic load.
//
// A seam is never reached with the state lock held (the handler may block).

#include <string_view>

namespace ombrel::seams {

// Receives each seam reached, with what the job tells of itself there (empty when nothing),
// on the thread that reached it; returns when the job may go on.
using Handler = void (*)(std::string_view seam, std::string_view detail);

// Installs the handler (nullptr: none) and returns the one it replaces.
Handler set_handler(Handler handler);

// True while a handler is installed: callers on an asynchronous runtime move to a thread
// that may block before they reach a seam.
bool active();

// Hands the seam to the handler, when one is installed. `detail` is what a test needs to act
// at the seam (the local ports a core is about to be given, for one).
void reach(std::string_view seam, std::string_view detail = {});

}  // namespace ombrel::seams
