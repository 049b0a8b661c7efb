/*
 * Holds ProgramFiles at the folder's UTF-8 path through a ScopedEnv, which puts the old value back
 * when impl_ is destroyed.
 */
#include "ombrel/platform/paths.h"
#include "support/program_files.h"
#include "support/sandbox.h"

namespace ombrel::test {

struct ScopedProgramFiles::Impl {
    ScopedEnv variable;
};

ScopedProgramFiles::ScopedProgramFiles(const std::filesystem::path& folder)
    : impl_(new Impl{ScopedEnv("ProgramFiles", platform::path_to_utf8(folder))}) {}

ScopedProgramFiles::~ScopedProgramFiles() = default;

}  // namespace ombrel::test
