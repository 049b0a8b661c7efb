#pragma once
// Internationalised domain names as URLs treat them: the Unicode IDNA Compatibility
// Processing (UTS #46) with the settings of the WHATWG URL Standard, Punycode (RFC 3492) and
// the Unicode normalization form C it needs. The tables come from the Unicode data at build
// time, so both builds behave alike whatever the operating system offers.

#include <optional>
#include <string>
#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel::url {

// The URL Standard's domain to ASCII (beStrict false): UTS #46 ToASCII with CheckHyphens
// false, CheckBidi true, CheckJoiners true, UseSTD3ASCIIRules false, Transitional_Processing
// false, VerifyDnsLength false and IgnoreInvalidPunycode false, followed by the Standard's own
// checks. `domain` is UTF-8 (ill-formed UTF-8 fails). The result is lower-case ASCII, labels
// joined by "." (empty labels kept). Fails with "domain-to-ASCII" when ToASCII records an
// error or the result is empty, and with "domain-invalid-code-point" when the result holds a
// forbidden domain code point. Errors never repeat the input.
Result<std::string> domain_to_ascii(std::string_view domain);

// RFC 3492 Punycode of one label, without the "xn--" prefix. Decoding fails (nullopt) on a
// character that is not a base-36 digit after the last "-", on overflow and on a result
// past U+10FFFF; encoding fails on overflow.
std::optional<std::u32string> punycode_decode(std::string_view encoded);
std::optional<std::string> punycode_encode(std::u32string_view label);

// Unicode normalization form C (canonical decomposition, ordering, composition).
std::u32string to_nfc(std::u32string_view text);

}  // namespace ombrel::url
