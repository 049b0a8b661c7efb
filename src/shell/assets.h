#pragma once
// The page's files, compiled into the client at build time (cmake/embed_assets.mjs): a
// read-only table keyed by "/" and the file's path, every value gzip-compressed. The page is
// served from here only; nothing is read from disk.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel::shell {

struct Asset {
    std::string_view key;   // "/index.html", "/flags/de.svg", ...
    std::string_view gzip;  // the file's bytes, gzip-compressed
    std::size_t size;       // the file's own size
};

// The generated table, sorted by key (byte order).
std::span<const Asset> page_assets();

// The entry with exactly this key in a table sorted by key, or nullptr.
const Asset* find_asset(std::span<const Asset> table, std::string_view key);

// The entry that answers a request path (the target without its query): the path is
// percent-decoded and a trailing "/" removed; an empty path means "index.html"; otherwise the
// file is looked up under the path, then the path with ".html" appended, then the path with
// "/index.html" appended. None: "asset not found: {the decoded path}".
Result<const Asset*> resolve_asset(std::span<const Asset> table, std::string_view request_path);

// The content type for a key's file extension; "application/octet-stream" for others.
std::string_view content_type(std::string_view key);

// The decompressed bytes of a gzip member; an error for corrupt or truncated data.
Result<std::string> gunzip(std::string_view compressed);

}  // namespace ombrel::shell
