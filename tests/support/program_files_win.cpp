#include <stdexcept>

#include "ombrel/platform/paths.h"
#include "ombrel/platform/registry.h"
#include "support/program_files.h"

namespace ombrel::test {
namespace {

constexpr const char* kKey = "Software\\Microsoft\\Windows\\CurrentVersion";
constexpr const char* kValue = "ProgramFilesDir";

platform::RegKey open_key() {
    auto key = platform::RegKey::open(platform::RegRoot::LocalMachine, kKey, true);
    if (!key) throw std::runtime_error("program-files setting: " + key.error());
    return std::move(*key);
}

}  // namespace

ScopedProgramFiles::ScopedProgramFiles(const std::filesystem::path& folder) {
    auto key = open_key();
    old_ = key.get_text(kValue);
    auto set = key.set(kValue, platform::reg_string(platform::path_to_utf8(folder)));
    if (!set) throw std::runtime_error("program-files setting: " + set.error());
}

ScopedProgramFiles::~ScopedProgramFiles() {
    auto key = platform::RegKey::open(platform::RegRoot::LocalMachine, kKey, true);
    if (!key) return;
    if (old_)
        (void)key->set(kValue, platform::reg_string(*old_));
    else
        (void)key->remove(kValue);
}

}  // namespace ombrel::test
