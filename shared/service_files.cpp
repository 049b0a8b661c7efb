/*
 * Builds the service's install folder from the program-files folder, anew each call.
 */
#include "ombrel/shared/service_files.h"

#include "ombrel/platform/paths.h"

namespace ombrel {

std::filesystem::path service_install_dir() {
    return platform::program_files_dir() / "Ombrel" / "Service";
}

}  // namespace ombrel
