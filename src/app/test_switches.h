#pragma once
// Where tests and the demo point the client instead of the outside world, through its
// environment. Only builds made for them read these variables (the CMake option
// OMBREL_TEST_SWITCHES, which the presets turn on); a release build reads none of them, so
// nothing in a user's environment can make it trust another authority or probe other
// addresses.
//   OMBREL_CONNECTIVITY_URL, OMBREL_IP_INFO_URL, OMBREL_IP_INFO_FALLBACK_URL: the
//     connectivity check and the two address services; http or https addresses only.
//   OMBREL_DIRECT_ENDPOINTS: the "host:port" endpoints, separated by commas, that tell
//     whether the internet answers directly.
//   OMBREL_TEST_CA_FILE: a PEM file of the authority that subscription downloads and the
//     update feed trust in place of the system's (the update package's own signature is
//     checked all the same).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::app {

struct TestSwitches {
    std::optional<std::string> connectivity_url;
    std::optional<std::string> ip_info_url;
    std::optional<std::string> ip_info_fallback_url;
    std::vector<std::string> direct_endpoints;  // empty: not given
    std::optional<std::string> ca_file;
};

// Whether this build reads the switches.
bool reads_test_switches();

// A variable's value; nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The switches the lookup gives; an empty value counts as unset, and an address that is not
// http or https is ignored. In a build that does not read them, none, without a lookup.
TestSwitches read_test_switches(const EnvironmentLookup& lookup);

}  // namespace ombrel::app
