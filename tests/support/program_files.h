#pragma once
// Points the machine's program-files folder, as the service finds it, at a test's folder
// for the fixture's life, and puts the old setting back afterwards.
//
// Linux: the environment variable "ProgramFiles", which the stand-in reads.
// Windows (Wine): the per-machine registry value "ProgramFilesDir" behind the Program Files
// known folder. Wine reads it anew at every lookup and in every process of the prefix, so
// programs that the test starts, and services that Wine's service manager starts, see the
// same folder.

#include <filesystem>
#include <memory>

namespace ombrel::test {

class ScopedProgramFiles {
  public:
    explicit ScopedProgramFiles(const std::filesystem::path& folder);
    ~ScopedProgramFiles();
    ScopedProgramFiles(const ScopedProgramFiles&) = delete;
    ScopedProgramFiles& operator=(const ScopedProgramFiles&) = delete;

  private:
    struct Impl;  // per platform: the setting, put back when it goes
    std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel::test
