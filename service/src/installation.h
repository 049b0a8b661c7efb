#pragma once
// Installing, updating and removing the service: its files in the install folder and its
// registration with the service manager.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "ombrel/platform/service_manager.h"
#include "ombrel/common/result.h"

namespace ombrel::service {

// The name the service is registered under.
inline constexpr std::string_view kServiceName = "OmbrelService";

// "usage: ombrel-svc install | uninstall | run": the error for a missing or unknown word.
std::string usage_text();

// The file operations of installation and removal; tests put a fake in their place.
class InstallFiles {
  public:
    virtual ~InstallFiles() = default;
    virtual Result<std::filesystem::path> program_path() = 0;
    virtual Result<void> create_dirs(const std::filesystem::path& dir) = 0;
    virtual Result<void> copy_file(const std::filesystem::path& from,
                                   const std::filesystem::path& to) = 0;
    virtual Result<void> delete_file(const std::filesystem::path& file) = 0;
    virtual Result<void> remove_dir(const std::filesystem::path& dir) = 0;
};

// The machine's files.
InstallFiles& system_install_files();

// What installation and removal work with.
struct Installer {
    platform::ServiceManager& scm;
    InstallFiles& files;
    std::filesystem::path install_dir;
    std::function<void(const std::string&)> log;
    std::function<void(std::chrono::milliseconds)> pause;
};

// Installs or updates the service from the folder the running program lives in: stops a
// registered service (waiting up to about 10 s), copies the service program and sing-box
// into the install folder (each up to 20 attempts, 250 ms apart), writes the registration,
// its description and failure actions, starts the service and logs "installed {version}".
// Errors: the system's text when the program's path is unknown, "no source folder",
// "service manager: {}", "create {folder}: {}", "copy {file}: {}", "update service: {}",
// "create service: {}", "start service: {}". Every handle is closed on every path.
Result<void> install_self(const Installer& installer);

// Stops and deletes the service and removes its files and its two folders when empty; the
// running program's own file stays. Errors: "IO error in winapi call" when the service
// manager cannot be opened, "delete service: {}" (then no file is touched).
Result<void> uninstall_self(const Installer& installer);

// OmbrelService opened with the given rights.
Result<platform::ScHandle> open_installed_service(platform::ServiceManager& scm,
                                                  platform::ScHandle manager, std::uint32_t access);

// Sets the service's description text.
Result<void> set_service_description(platform::ServiceManager& scm, platform::ScHandle service);

}  // namespace ombrel::service
