/*
 * Sets ProgramFilesDir under the machine's Windows CurrentVersion key to the folder's path through
 * a ScopedRegistryValue, which throws when it cannot and puts the old value back when impl_ goes.
 */
#include "ombrel/platform/paths.h"
#include "support/program_files.h"
#include "support/scoped_registry.h"

namespace ombrel::test {

struct ScopedProgramFiles::Impl {
    ScopedRegistryValue value;
};

ScopedProgramFiles::ScopedProgramFiles(const std::filesystem::path& folder)
    : impl_(new Impl{{platform::RegRoot::LocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion",
                      "ProgramFilesDir", platform::reg_string(platform::path_to_utf8(folder))}}) {}

ScopedProgramFiles::~ScopedProgramFiles() = default;

}  // namespace ombrel::test
