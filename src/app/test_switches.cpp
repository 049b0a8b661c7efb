/*
 * Turns environment variables into the test switches, but only in builds compiled to read them;
 * any other build returns an empty set without calling the lookup.
 */
#include "app/test_switches.h"

#include <algorithm>

namespace ombrel::app {

// Given on this file's compile line: 1 in builds made for tests and the demo, 0 in a release.
static_assert(OMBREL_TEST_SWITCHES == 0 || OMBREL_TEST_SWITCHES == 1);

bool reads_test_switches() {
    return OMBREL_TEST_SWITCHES == 1;
}

TestSwitches read_test_switches(const EnvironmentLookup& lookup) {
    TestSwitches switches;
    if (!reads_test_switches()) return switches;
    auto value = [&](std::string_view name) -> std::optional<std::string> {
        auto v = lookup(name);
        if (!v || v->empty()) return std::nullopt;
        return v;
    };
    auto address = [&](std::string_view name) -> std::optional<std::string> {
        auto v = value(name);
        if (v && (v->starts_with("http://") || v->starts_with("https://"))) return v;
        return std::nullopt;
    };
    switches.connectivity_url = address("OMBREL_CONNECTIVITY_URL");
    switches.ip_info_url = address("OMBREL_IP_INFO_URL");
    switches.ip_info_fallback_url = address("OMBREL_IP_INFO_FALLBACK_URL");
    if (auto list = value("OMBREL_DIRECT_ENDPOINTS")) {
        // Splits on commas and skips empty pieces, so "a,,b," gives "a" and "b". When no comma is
        // left, find's npos is clamped to the size, and the last step sets start to size + 1,
        // which ends the loop.
        for (std::size_t start = 0; start <= list->size();) {
            std::size_t comma = std::min(list->find(',', start), list->size());
            if (comma > start) switches.direct_endpoints.push_back(list->substr(start, comma - start));
            start = comma + 1;
        }
    }
    switches.ca_file = value("OMBREL_TEST_CA_FILE");
    return switches;
}

}  // namespace ombrel::app
