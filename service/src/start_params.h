#pragma once
// The validated "start" request.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/common/json.h"
#include "ombrel/common/result.h"

namespace ombrel::service {

struct StartParams {
    std::vector<std::string> direct_domains;  // normalised, unique, ascending byte order
    std::vector<std::string> direct_apps;     // program paths, unique, ascending byte order
    std::uint16_t socks_port = 0;             // 1024 to 65535
    bool kill_switch = false;

    bool operator==(const StartParams&) const = default;
};

// Whether the path names an existing file that is neither a folder nor a link (links are
// followed). The only file-system question parse_start asks; tests put their own in.
using AppFileCheck = std::function<bool(std::string_view path)>;
bool app_file_exists(std::string_view path);

// Reads and checks a "start" request. The only error is "bad port": "socks_port" must be a
// JSON integer without fraction or exponent from 1024 to 65535. Everything else is
// cleaned, never refused:
// - "direct_domains": of the first 512 elements, the texts that are domain names once
//   trailing dots are cut and ASCII letters lowered (at most 253 bytes, at least one dot,
//   only a-z, 0-9, "-" and "."), without duplicates, sorted;
// - "direct_apps": of the first 8 elements, the paths (an extended-length prefix "\\?\"
//   dropped) of existing ".exe" files on a local drive ("C:\..."), without duplicates,
//   sorted. Network shares and device paths are refused before the file system is asked:
//   the service asks with the machine's own account, and a share path would make the
//   machine authenticate to a host of the caller's choosing;
// - "kill_switch": true only when it is the JSON value true.
Result<StartParams> parse_start(const json::Value& request,
                                const AppFileCheck& file_exists = app_file_exists);

}  // namespace ombrel::service
