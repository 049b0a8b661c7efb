#include "ombrel/platform/paths.h"
#include "support/client_sandbox.h"
#include "support/program_files.h"
#include "support/scoped_registry.h"

namespace ombrel::test {
namespace {

std::filesystem::path made(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace

// The roaming application-data known folder follows the user's "AppData" shell-folder value,
// which Wine reads anew at every lookup.
struct ClientSandbox::Impl {
    ScopedProgramFiles program_files;
    ScopedRegistryValue app_data;
};

ClientSandbox::ClientSandbox(const std::filesystem::path& home)
    : impl_(new Impl{ScopedProgramFiles(made(home / "program-files")),
                     {platform::RegRoot::CurrentUser,
                      "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                      "AppData", platform::reg_expand_string(platform::path_to_utf8(made(home / "data")))}}) {}

ClientSandbox::~ClientSandbox() = default;

std::vector<std::pair<std::string, std::string>> ClientSandbox::env() const {
    return {};
}

}  // namespace ombrel::test
