#pragma once
// The link opener: the page may open only "mailto:", "tel:", "http://" and "https://"
// addresses in the system's handler. The scope is checked here, in the client, whatever the
// page sends.

#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel::shell {

// The patterns of the scope, in the order they are tried.
inline constexpr std::string_view kLinkScope[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// Whether the address matches a pattern of the scope: its text begins with the pattern's
// text before the "*" (the scheme compared without regard to letter case, as schemes are).
bool link_allowed(std::string_view url);

// Opens an allowed address with the system's handler; "url not allowed" for any other.
Result<void> open_link(std::string_view url);

}  // namespace ombrel::shell
