// Feeds arbitrary bytes through the subscription body reader and the conversion into servers,
// and checks what must hold for every body: nothing crashes, every server is well-formed, and
// the subscription stored from it reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <variant>

#include "ombrel/common/text.h"
#include "store/records.h"
#include "subscription/response.h"
#include "subscription/server_list.h"

namespace {

// Aborting turns a broken property into a crash that the fuzzer records together with its input.
void check(bool condition) {
    if (!condition) std::abort();
}

// A server id must be exactly twelve lower-case hex digits.
bool is_hex12(std::string_view id) {
    if (id.size() != 12) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_code(std::string_view code) {
    return code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ombrel;
    using namespace ombrel::subscription;
    std::string_view body(reinterpret_cast<const char*>(data), size);

    // Header decoding either leaves the bytes unchanged or yields valid UTF-8.
    std::string decoded = decode_header_value(body);
    check(decoded == body || is_valid_utf8(decoded));

    auto configs = configs_from_body(body);
    if (!configs.ok()) return 0;
    auto list = servers_from_configs(std::move(configs).value());
    if (!list.ok()) {
        // Once a body yields configs, the only allowed conversion failure is an empty server list.
        check(list.error() == SubError::empty());
        return 0;
    }
    auto& servers = list.value();
    check(!servers.servers.empty());
    // A DNS value, when present, must not be JSON null.
    check(!servers.dns || !servers.dns->is_null());
    for (const store::Server& s : servers.servers) {
        check(is_hex12(s.id));
        check(s.country == "UN" || is_code(s.country));
        // An exit country requires the lte flag and must be a two-letter upper-case code; a
        // country may also be "UN".
        check(!s.exit_country || (s.lte && is_code(*s.exit_country)));
        // A name must already be trimmed of white space and hold no double spaces.
        check(trim_white_space(s.name) == s.name && s.name.find("  ") == std::string::npos);
        check(s.outbound.value().is_object());
    }

    store::Subscription sub{"https://sub.example/x",
                            {},
                            std::move(servers.servers),
                            std::move(servers.panel_rules),
                            std::move(servers.dns)};
    // Serializing and reading back must keep every server and give the same JSON again.
    auto back = store::subscription_from_json(store::subscription_to_json(sub));
    check(back.ok() && back->servers.size() == sub.servers.size());
    check(store::subscription_to_json(*back) == store::subscription_to_json(sub));
    return 0;
}
