#include <cstdio>

#include "ombrel/platform/wfp.h"

namespace ombrel::platform::wfp {

std::string guid_text(const Guid& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(g.data1), g.data2, g.data3, g.data4[0], g.data4[1],
                  g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return buf;
}

Result<void> wfp_check(std::uint32_t code, std::string_view step) {
    if (code == 0) return {};
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(code));
    return make_error(std::string(step) + ": 0x" + hex);
}

Engine::Engine(ImplPtr impl, FilterSet set) : impl_(std::move(impl)), set_(std::move(set)) {}
Engine::Engine(Engine&& other) noexcept = default;
Engine& Engine::operator=(Engine&& other) noexcept {
    if (this != &other) {
        close();
        impl_ = std::move(other.impl_);
        set_ = std::move(other.set_);
    }
    return *this;
}
Engine::~Engine() {
    close();
}

void Engine::close() {
    impl_.reset();
    set_ = {};
}

}  // namespace ombrel::platform::wfp
