#pragma once
// The subscription link as the user pastes it and as it is stored. The link is a secret (it
// grants the account): nothing here logs it or puts it into an error text.

#include <cstddef>
#include <string>
#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel::subscription {

// The longest base link accepted, in bytes. Real links are a few hundred bytes; the cap keeps
// a pasted page of text from reaching the URL and host parsers.
inline constexpr std::size_t kMaxSubscriptionLinkBytes = 8 * 1024;

// The base link: the link without Unicode white space at both ends, without every trailing
// "/", and then without one trailing "/json" (a "/" before it stays). Subscriptions are
// stored under this text and fetched from it followed by "/json".
std::string normalize_subscription_link(std::string_view link);

// The base link of `link` when that is a usable HTTPS subscription link: it parses as an
// absolute URL (WHATWG rules, the host converted to ASCII), its scheme is "https" (in any
// letter case), it has a host, and its path is at least two characters long. Query and
// fragment are not looked at. Otherwise the error "invalid_url", also, before any parsing,
// for a base link longer than kMaxSubscriptionLinkBytes.
Result<std::string> check_subscription_link(std::string_view link);

}  // namespace ombrel::subscription
