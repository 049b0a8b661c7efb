#pragma once
// The provider's answer to a subscription download, read without any I/O: the account
// headers, the device-limit header and the body of configurations. Malformed account headers
// never fail a download; each field falls back to its default.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ombrel/common/json.h"
#include "store/records.h"
#include "subscription/sub_error.h"

namespace ombrel::subscription {

// Response headers in the order received, names as the server wrote them, repeats kept.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The title when the provider sends none.
inline constexpr std::string_view kDefaultTitle = "Ombrel VPN";

// True when every byte is visible ASCII (0x20 to 0x7E) or a tab; only such values are read.
bool is_usable_header_value(std::string_view value);

// A value that starts with "base64:" is the rest, trimmed and decoded as canonical standard
// Base64, when that gives valid UTF-8; otherwise the empty text. Any other value unchanged.
std::string decode_header_value(std::string_view value);

// True when some header (repeats included) has a name that, in lower case, contains "hwid"
// and one of "max", "reached" or "exceed", and a usable value "true" in any letter case.
bool reports_device_limit(const HeaderList& headers);

// The account information of the headers "profile-title", "announce", "support-url",
// "profile-web-page-url", "profile-update-interval" and "subscription-userinfo" (names in any
// case, the first of repeated headers counting), with updated_at = now.
store::SubInfo sub_info_from_headers(const HeaderList& headers, std::int64_t now);

// The configurations of a body: the elements of a JSON array, or a JSON object as the only
// one. Text that is not JSON gives Parse with the reader's error (see short_text); any other
// JSON value gives Parse "unexpected body".
SubResult<std::vector<json::Value>> configs_from_body(std::string_view body);

// The first 160 characters of an error text (characters, not bytes), for the short details
// after "network:" and "parse:".
std::string short_text(std::string_view text);

}  // namespace ombrel::subscription
