#pragma once
// The places beyond its own folder that the client touches, kept inside a test's folder
// `home` for the sandbox's life: the per-user data folder (home/data), the program-files
// folder (home/program-files) and, on Linux, the stand-ins' registry and pipes
// (home/registry, home/pipes).
//
// Linux: variables for the client's environment. Windows (Wine): the prefix's folder
// settings, which every process of the prefix reads, put back when the sandbox goes; the
// registry and the pipes are the prefix's own.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::test {

class ClientSandbox {
  public:
    explicit ClientSandbox(const std::filesystem::path& home);
    ~ClientSandbox();
    ClientSandbox(const ClientSandbox&) = delete;
    ClientSandbox& operator=(const ClientSandbox&) = delete;

    // The variables to add to the client's environment.
    std::vector<std::pair<std::string, std::string>> env() const;

    // The client's own data folder inside the sandbox (not created here).
    static std::filesystem::path data_dir(const std::filesystem::path& home);

  private:
    struct Impl;  // per platform
    std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel::test
