#include "store/device.h"

#include "ombrel/common/digest.h"
#include "ombrel/common/text.h"

namespace ombrel::store {
namespace {

// C0 controls, DEL and C1 controls (U+0080 to U+009F, encoded C2 80 to C2 9F): none of
// them belongs in a name, and CR or LF would split the header the name is sent in.
bool has_control(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

}  // namespace

DeviceInfo device_identity_from(const platform::DeviceFacts& facts) {
    DeviceInfo info;
    info.hwid = sha256_hex("ombrel:" + facts.machine_guid.value_or("")).substr(0, 32);
    if (facts.version) {
        info.os_version = std::to_string(facts.version->major.value_or(10)) + "." +
                          std::to_string(facts.version->minor.value_or(0)) + "." +
                          facts.version->build.value_or("");
    } else {
        info.os_version = "10.0";
    }
    const auto& name = facts.computer_name;
    info.device_name =
        name && is_valid_utf8(*name) && !has_control(*name) ? *name : std::string("Windows PC");
    return info;
}

DeviceInfo read_device_identity() {
    return device_identity_from(platform::read_device_facts());
}

}  // namespace ombrel::store
