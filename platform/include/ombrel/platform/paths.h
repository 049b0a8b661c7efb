#pragma once
// Paths are UTF-8 text at every API; the native form is made inside the platform files.

#include <filesystem>
#include <string>
#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel::platform {

std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// The path as text without the extended-length prefix: a leading "\\?\UNC\" becomes "\\",
// a leading "\\?\" is dropped, anything else is kept as it is.
std::string simplify_path(const std::filesystem::path& path);

// The per-user roaming application-data folder joined with the application identifier
// (Windows: the RoamingAppData known folder; Linux: $XDG_DATA_HOME, else ~/.local/share).
// Not created here.
Result<std::filesystem::path> roaming_data_dir(std::string_view identifier);

// The full path of the running executable; an error when the system cannot tell it.
Result<std::filesystem::path> program_path();

// The folder of the running executable.
std::filesystem::path program_dir();

// The machine's program-files folder, the base of installed programs' folders. Windows: the
// Program Files known folder, else "C:\Program Files"; never the environment variable
// "ProgramFiles", which the user's own processes can change. The Linux stand-in reads that
// variable (tests point it at a sandbox), else uses the folder "program-files" under
// $XDG_DATA_HOME or ~/.local/share.
std::filesystem::path program_files_dir();

// A program's file name on this system: "xray" becomes "xray.exe" on Windows and stays
// "xray" on Linux, so one code path serves both builds.
std::string exe_name(std::string_view base);

}  // namespace ombrel::platform
