#pragma once
// The service's check of a "start" request: the start parameters as read from the request
// (the record shared with the client), with their lists cleaned.

#include <functional>
#include <string_view>

#include "ombrel/common/json.h"
#include "ombrel/common/result.h"
#include "ombrel/common/service_protocol.h"

namespace ombrel::service {

// Whether the path names an existing file that is neither a folder nor a link (links are
// followed). The only file-system question parse_start asks; tests put their own in.
using AppFileCheck = std::function<bool(std::string_view path)>;
bool app_file_exists(std::string_view path);

// Reads (read_start_request) and checks a "start" request. The only error is "bad port".
// The lists are cleaned, never refused:
// - "direct_domains": of the first 512 elements, the texts that are domain names once
//   trailing dots are cut and ASCII letters lowered (at most 253 bytes, at least one dot,
//   only a-z, 0-9, "-" and "."), without duplicates, sorted;
// - "direct_apps": of the first 8 elements, the paths (an extended-length prefix "\\?\"
//   dropped) of existing ".exe" files on a local drive ("C:\..."), without duplicates,
//   sorted. Network shares and device paths are refused before the file system is asked:
//   the service asks with the machine's own account, and a share path would make the
//   machine authenticate to a host of the caller's choosing;
Result<StartParams> parse_start(const json::Value& request,
                                const AppFileCheck& file_exists = app_file_exists);

}  // namespace ombrel::service
