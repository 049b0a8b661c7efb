#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <utility>

#include <zlib.h>

#include "ombrel/common/text.h"

namespace ombrel::shell {
namespace {

// "%41" becomes "A"; a "%" without two hexadecimal digits stays as it is, as browsers do.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_digit_value(static_cast<unsigned char>(text[i + 1]));
            int lo = hex_digit_value(static_cast<unsigned char>(text[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

const Asset* find_asset(std::span<const Asset> table, std::string_view key) {
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const Asset& a, std::string_view k) { return a.key < k; });
    if (it == table.end() || it->key != key) return nullptr;
    return &*it;
}

Result<const Asset*> resolve_asset(std::span<const Asset> table, std::string_view request_path) {
    std::string path = percent_decode(request_path);
    if (!path.empty() && path.back() == '/') path.pop_back();
    std::string name = path;
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name.empty()) name = "index.html";
    for (std::string key : {"/" + name, "/" + name + ".html", "/" + name + "/index.html"}) {
        if (const Asset* asset = find_asset(table, key)) return asset;
    }
    return make_error("asset not found: " + path);
}

std::string_view content_type(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    auto slash = key.rfind('/');
    auto dot = key.rfind('.');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string_view ext = key.substr(dot);
        for (const auto& [e, type] : kTypes) {
            if (e == ext) return type;
        }
    }
    return "application/octet-stream";
}

Result<std::string> gunzip(std::string_view compressed) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return make_error("gzip: cannot start");
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    int rc = Z_OK;
    char buffer[16384];
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return make_error("gzip: corrupt data");
    return out;
}

}  // namespace ombrel::shell
