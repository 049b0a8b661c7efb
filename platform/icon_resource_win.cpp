#include <windows.h>

#include <utility>

#include "ombrel/platform/icon_resource.h"
#include "ombrel/platform/os_error.h"

namespace ombrel::platform {
namespace {

struct ModuleHandle {
    HMODULE module = nullptr;
    bool owned = false;
    ~ModuleHandle() {
        if (owned && module) FreeLibrary(module);
    }
};

}  // namespace

Result<RgbaImage> load_icon_resource(std::uint16_t id,
                                     const std::optional<std::filesystem::path>& module) {
    ModuleHandle source;
    if (module) {
        source.module = LoadLibraryExW(module->c_str(), nullptr,
                                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        source.owned = true;
    } else {
        source.module = GetModuleHandleW(nullptr);
    }
    if (!source.module) return make_error(last_os_error_text());

    int cx = GetSystemMetrics(SM_CXICON);
    int cy = GetSystemMetrics(SM_CYICON);
    if (cx < 1) cx = 32;
    if (cy < 1) cy = 32;
    HICON icon = static_cast<HICON>(
        LoadImageW(source.module, MAKEINTRESOURCEW(id), IMAGE_ICON, cx, cy, LR_DEFAULTCOLOR));
    if (!icon) return make_error(last_os_error_text());

    RgbaImage image;
    ICONINFO info{};
    bool ok = GetIconInfo(icon, &info) != 0;
    if (ok) {
        BITMAPINFO bmi{};
        bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
        bmi.bmiHeader.biWidth = cx;
        bmi.bmiHeader.biHeight = -cy;  // rows from the top
        bmi.bmiHeader.biPlanes = 1;
        bmi.bmiHeader.biBitCount = 32;
        bmi.bmiHeader.biCompression = BI_RGB;
        image.width = static_cast<std::uint32_t>(cx);
        image.height = static_cast<std::uint32_t>(cy);
        image.rgba.resize(std::size_t(cx) * cy * 4);
        HDC dc = GetDC(nullptr);
        ok = GetDIBits(dc, info.hbmColor, 0, static_cast<UINT>(cy), image.rgba.data(), &bmi,
                       DIB_RGB_COLORS) == cy;
        ReleaseDC(nullptr, dc);
        // BGRA to RGBA.
        for (std::size_t i = 0; ok && i + 3 < image.rgba.size(); i += 4)
            std::swap(image.rgba[i], image.rgba[i + 2]);
    }
    int error = ok ? 0 : static_cast<int>(GetLastError());
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    DestroyIcon(icon);
    if (!ok) return make_error(os_error_text(error ? error : ERROR_INVALID_DATA));
    return image;
}

}  // namespace ombrel::platform
