#include "net/system_proxy.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/registry.h"
#include "support/client_sandbox.h"
#include "support/sandbox.h"

namespace ombrel::test {

struct ClientSandbox::Impl {
    std::filesystem::path home;
};

ClientSandbox::ClientSandbox(const std::filesystem::path& home) : impl_(new Impl{home}) {
    for (const char* dir : {"data", "registry", "pipes", "program-files"})
        std::filesystem::create_directories(home / dir);
    // A user's registry holds the Internet Settings key from the start.
    ScopedEnv registry("OMBREL_REGISTRY_DIR", platform::path_to_utf8(home / "registry"));
    (void)platform::RegKey::create(platform::RegRoot::CurrentUser, net::kInternetSettingsKey);
}

ClientSandbox::~ClientSandbox() = default;

std::vector<std::pair<std::string, std::string>> ClientSandbox::env() const {
    const auto& home = impl_->home;
    return {{"XDG_DATA_HOME", platform::path_to_utf8(home / "data")},
            {"OMBREL_REGISTRY_DIR", platform::path_to_utf8(home / "registry")},
            {"OMBREL_PIPE_DIR", platform::path_to_utf8(home / "pipes")},
            {"ProgramFiles", platform::path_to_utf8(home / "program-files")}};
}

}  // namespace ombrel::test
