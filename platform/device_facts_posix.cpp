// Linux has neither a machine GUID in a registry nor a Windows version: the stand-in
// reads the systemd machine id, the kernel release and the host name in their place.

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>

#include "ombrel/platform/device_facts.h"
#include "ombrel/platform/files.h"

namespace ombrel::platform {
namespace {

std::optional<std::uint32_t> parse_number(const std::string& s) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(s));
}

// "6.1.0-18-amd64" gives 6, 1 and "0-18-amd64".
VersionFacts kernel_version() {
    VersionFacts v;
    utsname u;
    if (uname(&u) != 0) return v;
    std::string release = u.release;
    auto dot1 = release.find('.');
    v.major = parse_number(release.substr(0, dot1));
    if (dot1 == std::string::npos) return v;
    auto dot2 = release.find('.', dot1 + 1);
    v.minor = parse_number(release.substr(dot1 + 1, dot2 - dot1 - 1));
    if (dot2 != std::string::npos) v.build = release.substr(dot2 + 1);
    return v;
}

}  // namespace

DeviceFacts read_device_facts() {
    DeviceFacts facts;
    if (auto id = read_file("/etc/machine-id")) {
        std::string text = std::move(*id);
        if (!text.empty() && text.back() == '\n') text.pop_back();  // the file's line end
        facts.machine_guid = std::move(text);
    }
    facts.version = kernel_version();
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0) facts.computer_name = std::string(host);
    return facts;
}

}  // namespace ombrel::platform
