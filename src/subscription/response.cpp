/*
 * Reads the provider's answer into account information and configurations, without I/O. Each named
 * header is found by usable_header, which looks only at the first header of that name in any
 * letter case and only if its bytes pass is_usable_header_value. sub_info_from_headers then gives
 * each value to a small reader that falls back to a default on anything malformed.
 * configs_from_body parses the body as JSON, and short_text cuts error texts for display.
 */
#include "subscription/response.h"

#include <charconv>
#include <limits>
#include <optional>

#include "ombrel/common/ascii.h"
#include "ombrel/common/base64.h"
#include "ombrel/common/text.h"

namespace ombrel::subscription {
namespace {

// Used when the interval header is absent or is not a number.
constexpr std::uint32_t kDefaultIntervalHours = 12;
constexpr std::uint32_t kMaxIntervalHours = 48;
constexpr std::size_t kShortTextChars = 160;

// The usable value of the first header of that name; nullopt when it is absent or the first
// one is not usable.
std::optional<std::string_view> usable_header(const HeaderList& headers, std::string_view name) {
    // An unusable first value gives nullopt; a later repeat of the same name is never tried.
    for (const auto& [n, value] : headers) {
        if (!ascii_iequals(n, name)) continue;
        if (!is_usable_header_value(value)) return std::nullopt;
        return std::string_view(value);
    }
    return std::nullopt;
}

// A decimal number with an optional leading "+" (and "-" when signed), nothing else around
// it; nullopt on anything else, overflow included.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    // from_chars accepts no '+' of its own, so one is stripped here. "+5" gives 5, while "++5" and
    // "+-5" give nullopt.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        // from_chars would take a second sign; the standard parse does not.
        if (!text.empty() && (text[0] == '-' || text[0] == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text such as "5 " or "5x" fails because end must reach the text's end, and overflow
    // fails through ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Reads items such as "upload=1; download=2; total=3; expire=100", with keys trimmed and matched
// case-sensitively. Unknown keys and items without '=' are skipped, and a repeated key's last item
// wins. A malformed counter becomes 0, and an expire that is malformed or not above 0 clears it.
void read_user_info(std::string_view header, store::SubInfo& info) {
    for (;;) {
        std::size_t semicolon = header.find(';');
        std::string_view item = trim_white_space(header.substr(0, semicolon));
        std::size_t eq = item.find('=');
        std::string_view key = item.substr(0, eq);
        std::string_view value = eq == std::string_view::npos
                                     ? std::string_view()
                                     : trim_white_space(item.substr(eq + 1));
        if (key == "upload") {
            info.upload = parse_decimal<std::uint64_t>(value).value_or(0);
        } else if (key == "download") {
            info.download = parse_decimal<std::uint64_t>(value).value_or(0);
        } else if (key == "total") {
            info.total = parse_decimal<std::uint64_t>(value).value_or(0);
        } else if (key == "expire") {
            auto expire = parse_decimal<std::int64_t>(value);
            info.expire = expire && *expire > 0 ? expire : std::nullopt;
        }
        if (semicolon == std::string_view::npos) break;
        header.remove_prefix(semicolon + 1);
    }
}

// For example, a missing header or "abc" gives 12, "0" gives 1, "72" gives 48, and " 6 " gives 6.
std::uint32_t read_update_interval(std::optional<std::string_view> header) {
    std::optional<std::uint32_t> hours;
    if (header) hours = parse_decimal<std::uint32_t>(trim_white_space(*header));
    if (!hours) return kDefaultIntervalHours;
    if (*hours == 0) return 1;
    return *hours > kMaxIntervalHours ? kMaxIntervalHours : *hours;
}

std::optional<std::string> read_link(std::optional<std::string_view> header) {
    if (!header) return std::nullopt;
    return std::string(*header);
}

}  // namespace

bool is_usable_header_value(std::string_view value) {
    for (char c : value) {
        // char may be signed, so bytes of 0x80 and above, such as UTF-8 text, fail this check.
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
    }
    return true;
}

std::string decode_header_value(std::string_view value) {
    constexpr std::string_view kPrefix = "base64:";
    // The prefix match is case-sensitive, so "Base64:" is returned unchanged.
    if (value.substr(0, kPrefix.size()) != kPrefix) return std::string(value);
    auto decoded = base64_decode(trim_white_space(value.substr(kPrefix.size())));
    // A failed decode gives the empty text, not the raw value.
    if (!decoded || !is_valid_utf8(*decoded)) return {};
    return std::move(*decoded);
}

bool reports_device_limit(const HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        // For example, "X-HWID-Max-Reached: TRUE" matches, but "x-hwid-limit: true" does not.
        std::string lower = ascii_lower(name);
        bool names_limit =
            lower.find("hwid") != std::string::npos &&
            (lower.find("max") != std::string::npos || lower.find("reached") != std::string::npos ||
             lower.find("exceed") != std::string::npos);
        if (names_limit && is_usable_header_value(value) && ascii_iequals(value, "true")) {
            return true;
        }
    }
    return false;
}

store::SubInfo sub_info_from_headers(const HeaderList& headers, std::int64_t now) {
    store::SubInfo info;
    auto title = usable_header(headers, "profile-title");
    // A title that decodes to empty stays empty; only a missing or unusable header gives
    // kDefaultTitle.
    info.title = title ? decode_header_value(*title) : std::string(kDefaultTitle);
    if (auto announce = usable_header(headers, "announce")) {
        std::string text = decode_header_value(*announce);
        // An announce that is blank after trimming leaves info.announce unset.
        if (!trim_white_space(text).empty()) info.announce = std::move(text);
    }
    info.support_url = read_link(usable_header(headers, "support-url"));
    info.web_page_url = read_link(usable_header(headers, "profile-web-page-url"));
    info.update_interval_h =
        read_update_interval(usable_header(headers, "profile-update-interval"));
    if (auto user_info = usable_header(headers, "subscription-userinfo")) {
        read_user_info(*user_info, info);
    }
    info.updated_at = now;
    return info;
}

SubResult<std::vector<json::Value>> configs_from_body(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return SubError::parse(short_text(parsed.error()));
    json::Value& value = *parsed;
    std::vector<json::Value> configs;
    if (value.is_array()) {
        // The elements are moved out whole and are not checked here.
        configs = std::move(value.get_ref<json::Value::array_t&>());
    } else if (value.is_object()) {
        configs.push_back(std::move(value));
    } else {
        return SubError::parse("unexpected body");
    }
    return configs;
}

std::string short_text(std::string_view text) {
    std::string valid = utf8_lossy(text);
    std::size_t chars = 0, end = 0;
    // Counts code points by stepping over continuation bytes (10xxxxxx); utf8_lossy makes every
    // sequence well-formed first. For example, 200 copies of "é" (2 bytes each) stop at byte 320.
    while (end < valid.size() && chars < kShortTextChars) {
        ++end;
        while (end < valid.size() && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80) ++end;
        ++chars;
    }
    valid.resize(end);
    return valid;
}

}  // namespace ombrel::subscription
