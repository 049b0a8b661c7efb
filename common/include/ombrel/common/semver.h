#pragma once
// Semantic version texts: the application's own version and the versions an update feed
// offers.

#include <cstdint>
#include <string>
#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;     // empty: none
    std::string build_metadata;  // empty: none
    bool operator==(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH" with an optional "-pre" and "+build"; an error for anything else.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: negative when a comes before b, 0 when neither does, positive otherwise.
// Numbers compare numerically; a pre-release comes before its release and compares field
// by field (numeric fields below alphanumeric ones, numerically among themselves, the rest
// in ASCII order; a shorter list first when the rest is equal); build metadata is ignored.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace ombrel
