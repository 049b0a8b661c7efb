#include "ombrel/shared/service_files.h"

#include "ombrel/platform/paths.h"

namespace ombrel::service {

std::filesystem::path install_dir() {
    return platform::program_files_dir() / "Ombrel" / "Service";
}

}  // namespace ombrel::service
