#include <cstdlib>

#include "ombrel/platform/paths.h"
#include "support/program_files.h"

namespace ombrel::test {

ScopedProgramFiles::ScopedProgramFiles(const std::filesystem::path& folder) {
    if (const char* v = std::getenv("ProgramFiles")) old_ = v;
    ::setenv("ProgramFiles", platform::path_to_utf8(folder).c_str(), 1);
}

ScopedProgramFiles::~ScopedProgramFiles() {
    if (old_)
        ::setenv("ProgramFiles", old_->c_str(), 1);
    else
        ::unsetenv("ProgramFiles");
}

}  // namespace ombrel::test
