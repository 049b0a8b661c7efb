#pragma once
// The console of a program built without one (the Windows GUI subsystem).

namespace ombrel::platform {

// Joins the console of the process that started this one, when it has one, so that Ctrl+C
// typed there reaches this process. Windows: AttachConsole(ATTACH_PARENT_PROCESS); a
// failure (no parent console) is ignored. Linux: a process shares its terminal already;
// nothing to do.
void attach_parent_console();

}  // namespace ombrel::platform
