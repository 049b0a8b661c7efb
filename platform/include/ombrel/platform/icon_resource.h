#pragma once
// The program's icon resource as pixels, for the window and the tray.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "ombrel/common/result.h"

namespace ombrel::platform {

// An image as 32-bit RGBA pixels, rows from the top, not premultiplied.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// The icon resource with this id at the system's icon size (the system metrics of the icon
// width and height; 32 where the system reports a size below 1), as RGBA.
// Windows: from the running program, or from the program file `module` when given (loaded
// as data, nothing of it runs). Linux programs carry no resources: the stand-in gives the
// program icon that the build rendered from the same picture as the Windows resource, for
// every id, and ignores `module`.
Result<RgbaImage> load_icon_resource(std::uint16_t id,
                                     const std::optional<std::filesystem::path>& module = {});

}  // namespace ombrel::platform
