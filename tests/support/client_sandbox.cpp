#include "support/client_sandbox.h"

#include "shell/app_context.h"

namespace ombrel::test {

std::filesystem::path ClientSandbox::data_dir(const std::filesystem::path& home) {
    return home / "data" / std::string(shell::kAppIdentifier);
}

}  // namespace ombrel::test
