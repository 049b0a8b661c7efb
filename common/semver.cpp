/*
 * Parses version text of the form major.minor.patch, with an optional dash pre-release and plus
 * build metadata, and orders two parsed versions. Parsing splits off build metadata at the first
 * plus, then the pre-release at the first dash, then reads three dot-separated numbers without
 * leading zeros. Comparison goes by the three numbers, then puts a release after its pre-releases,
 * then compares pre-release fields one by one. Build metadata never affects the order.
 */
#include "ombrel/common/semver.h"

#include <charconv>
#include <optional>
#include <vector>

namespace ombrel {
namespace {

// A number without a leading zero (except "0" itself).
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars rejects signs and values beyond 64 bits, so "99999999999999999999" fails; the end
    // check rejects trailing text such as "1x".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Splits on every dot and keeps empty fields: "a..b" gives "a", "", "b", and "" gives one empty
// field.
std::vector<std::string_view> dot_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    while (true) {
        std::size_t dot = text.find('.');
        fields.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return fields;
        text.remove_prefix(dot + 1);
    }
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

int compare_field(std::string_view a, std::string_view b) {
    const bool a_num = all_digits(a), b_num = all_digits(b);
    if (a_num && b_num) {
        // Compared as numbers of any length: the longer (without leading zeros) is larger.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    // A numeric field sorts before an alphanumeric one, so "1" < "alpha".
    if (a_num != b_num) return a_num ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <class T>
int three_way(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    auto bad = make_error("invalid version: " + std::string(text));
    std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build_metadata = std::string(text.substr(plus + 1));
        if (v.build_metadata.empty()) return bad;
        text = text.substr(0, plus);
    }
    std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (v.pre_release.empty()) return bad;
        for (auto field : dot_fields(v.pre_release))
            if (field.empty()) return bad;
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return bad;
        auto n = number(text.substr(0, dot));
        if (!n) return bad;
        *parts[i] = *n;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    if (int c = three_way(a.major, b.major)) return c;
    if (int c = three_way(a.minor, b.minor)) return c;
    if (int c = three_way(a.patch, b.patch)) return c;
    // A release comes after its pre-releases.
    if (a.pre_release.empty() || b.pre_release.empty())
        return three_way(a.pre_release.empty(), b.pre_release.empty());
    auto fa = dot_fields(a.pre_release), fb = dot_fields(b.pre_release);
    for (std::size_t i = 0; i < fa.size() && i < fb.size(); ++i)
        if (int c = compare_field(fa[i], fb[i])) return c;
    // When all shared fields tie, the longer list is larger: "rc" < "rc.1".
    return three_way(fa.size(), fb.size());
}

}  // namespace ombrel
