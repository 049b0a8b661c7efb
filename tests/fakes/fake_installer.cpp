// Stands in for the service program run elevated by the installation: appends its
// arguments, one per line, to the file named by OMBREL_FAKE_INSTALL_RECORD (when set) and
// exits with the code in OMBREL_FAKE_INSTALL_EXIT (0 when unset).
#include <cstdlib>
#include <fstream>
#include <string>

#include "fake_args.h"

int main(int argc, char** argv) {
    auto args = utf8_args(argc, argv);
    if (const char* record = std::getenv("OMBREL_FAKE_INSTALL_RECORD")) {
        std::ofstream out(record, std::ios::app | std::ios::binary);
        for (std::size_t i = 1; i < args.size(); ++i) out << args[i] << "\n";
    }
    const char* code = std::getenv("OMBREL_FAKE_INSTALL_EXIT");
    return code ? static_cast<int>(std::strtoul(code, nullptr, 10)) : 0;
}
