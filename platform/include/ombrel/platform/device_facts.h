#pragma once
// What the system says about this computer, read once at start to identify the device to
// the subscription provider. Each fact is absent when it cannot be read; the product
// decides the fallbacks.

#include <cstdint>
#include <optional>
#include <string>

namespace ombrel::platform {

// The Windows version values, from a version key that could be opened.
struct VersionFacts {
    std::optional<std::uint32_t> major;  // CurrentMajorVersionNumber
    std::optional<std::uint32_t> minor;  // CurrentMinorVersionNumber
    std::optional<std::string> build;    // CurrentBuildNumber
};

struct DeviceFacts {
    std::optional<std::string> machine_guid;   // exactly as stored
    std::optional<VersionFacts> version;       // absent when the version key cannot be opened
    std::optional<std::string> computer_name;  // UTF-8; absent when unset or not valid Unicode
};

// Windows: MachineGuid and the CurrentVersion values from the per-machine registry (64-bit
// view), the COMPUTERNAME environment variable. Linux stand-in: /etc/machine-id, the
// kernel release from uname as major.minor.rest, and the host name.
DeviceFacts read_device_facts();

}  // namespace ombrel::platform
