#include "support/core_dirs.h"

namespace ombrel::test {

// A link, not a copy: a copy still open for writing in this process could be inherited by a
// child forked meanwhile, and the core's start would then fail with "text file busy".
void install_program(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_symlink(from, to);
}

}  // namespace ombrel::test
