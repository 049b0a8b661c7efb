#pragma once
// Where the tunnel service lives: its install folder under the program-files folder and
// the files in it. The service writes there; the client's diagnostics read its log.

#include <filesystem>

namespace ombrel {

// The program-files folder joined with "Ombrel" and "Service", computed anew at every call
// (the environment may change), without a trailing separator.
std::filesystem::path service_install_dir();

// The service's log and its one older generation, in the install folder.
inline constexpr const char* kServiceLogName = "service.log";
inline constexpr const char* kServiceOldLogName = "service.old.log";

}  // namespace ombrel
