#include <windows.h>

#include <vector>

#include "ombrel/platform/device_facts.h"
#include "ombrel/platform/environment.h"
#include "ombrel/platform/registry.h"

namespace ombrel::platform {

DeviceFacts read_device_facts() {
    DeviceFacts facts;
    if (auto key = RegKey::open(RegRoot::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography"))
        facts.machine_guid = key->get_text("MachineGuid");
    if (auto key =
            RegKey::open(RegRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"))
        facts.version = VersionFacts{key->get_number32("CurrentMajorVersionNumber"),
                                     key->get_number32("CurrentMinorVersionNumber"),
                                     key->get_text("CurrentBuildNumber")};
    facts.computer_name = environment_utf8("COMPUTERNAME");
    return facts;
}

}  // namespace ombrel::platform
