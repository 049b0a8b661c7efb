#include <algorithm>

#include "ombrel/platform/icon_resource.h"

namespace ombrel::platform {

// Generated at build time by cmake/render_icon.mjs.
extern const std::uint32_t kAppIconSize;
extern const std::uint8_t kAppIconRgba[];

Result<RgbaImage> load_icon_resource(std::uint16_t, const std::optional<std::filesystem::path>&) {
    RgbaImage image;
    image.width = image.height = kAppIconSize;
    image.rgba.assign(kAppIconRgba, kAppIconRgba + std::size_t{kAppIconSize} * kAppIconSize * 4);
    return image;
}

}  // namespace ombrel::platform
