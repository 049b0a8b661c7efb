// libFuzzer target for what the service reads from its pipe: the byte stream is cut into
// request lines, each line is read as a request, and "start" requests are validated and
// turned into the sing-box configuration. Besides crashes and sanitizer reports it checks
// what the readers promise: a validated start is in range, sorted, unique and clean, and
// its configuration survives a write and a read unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ombrel/common/json.h"
#include "ombrel/common/service_protocol.h"
#include "ombrel/common/text.h"
#include "request_lines.h"
#include "singbox_config.h"
#include "start_params.h"

namespace {

using namespace ombrel;

void check(bool condition) {
    if (!condition) std::abort();
}

void check_sorted_unique(const std::vector<std::string>& v) {
    check(std::is_sorted(v.begin(), v.end()));
    check(std::adjacent_find(v.begin(), v.end()) == v.end());
}

void handle(const std::string& line) {
    if (!is_valid_utf8(line)) return;  // the session ends there
    json::Value request = read_request(line);
    if (request_command(request) != kCmdStart) return;
    // Every syntactically fitting path "exists" here, so the checks after it run too.
    auto params = service::parse_start(request, [](std::string_view) { return true; });
    if (!params) return;
    check(params->socks_port >= 1024);
    check(params->direct_domains.size() <= 512 && params->direct_apps.size() <= 8);
    check_sorted_unique(params->direct_domains);
    check_sorted_unique(params->direct_apps);
    for (const auto& d : params->direct_domains) {
        check(!d.empty() && d.size() <= 253 && d.back() != '.');
        check(d.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string::npos);
    }
    for (const auto& a : params->direct_apps) check(a.size() >= 3 && a[1] == ':');
    json::Value config = service::build_singbox_config(params->socks_port, params->direct_domains,
                                                       params->direct_apps);
    auto again = json::parse(json::to_compact(config));
    check(again.ok() && json::strictly_equal(*again, config));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first byte picks the size of the pieces the stream arrives in, so that lines
    // split across reads are exercised too; a small cap makes long lines reachable.
    std::size_t piece = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 64;
    if (!input.empty()) input.remove_prefix(1);
    service::RequestLines lines(4096);
    while (!input.empty()) {
        lines.append(input.substr(0, piece));
        input.remove_prefix(std::min(piece, input.size()));
        while (auto line = lines.next()) handle(*line);
        if (lines.too_long()) return 0;
    }
    if (auto last = lines.rest()) handle(*last);
    return 0;
}
