#include "support/core_dirs.h"

namespace ombrel::test {

void install_program(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace ombrel::test
