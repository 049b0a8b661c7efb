// libFuzzer target for the URL parser, IDNA and the subscription link check. Besides
// crashes and sanitizer reports it checks the properties the parsers promise: parsing a
// serialized URL gives it back, domain to ASCII and NFC are idempotent, Punycode round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ombrel/common/text.h"
#include "subscription/subscription_link.h"
#include "url/idna.h"
#include "url/url.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ombrel;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto url = url::parse_url(input)) {
        const std::string href = url->href();
        auto again = url::parse_url(href);
        check(again.ok() && again->href() == href);
    }

    if (auto ascii = url::domain_to_ascii(input)) {
        auto again = url::domain_to_ascii(*ascii);
        check(again.ok() && *again == *ascii);
    }

    if (auto code_points = utf8_to_code_points(input)) {
        const std::u32string nfc = url::to_nfc(*code_points);
        check(url::to_nfc(nfc) == nfc);
    }

    if (auto decoded = url::punycode_decode(input)) {
        auto encoded = url::punycode_encode(*decoded);
        check(encoded.has_value() && url::punycode_decode(*encoded) == *decoded);
    }

    // (The base is not a fixed point: "a/b /" gives "a/b " and "x//json" gives "x/", which
    // normalize further.)
    if (auto base = subscription::check_subscription_link(input)) {
        check(*base == subscription::normalize_subscription_link(input));
    }
    return 0;
}
