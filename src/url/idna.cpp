#include "url/idna.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ombrel/common/text.h"
#include "url/idna_tables.h"

namespace ombrel::url {
namespace {

namespace t = idna_tables;

const char kToAsciiError[] = "domain-to-ASCII";

bool in_ranges(const t::CodePointRange* ranges, std::size_t size, char32_t c) {
    const auto* end = ranges + size;
    const auto* it = std::upper_bound(
        ranges, end, c, [](char32_t v, const t::CodePointRange& r) { return v < r.first; });
    return it != ranges && c <= (it - 1)->last;
}

std::uint8_t value_in(const t::CodePointValue* ranges, std::size_t size, char32_t c) {
    const auto* end = ranges + size;
    const auto* it = std::upper_bound(
        ranges, end, c, [](char32_t v, const t::CodePointValue& r) { return v < r.first; });
    return it != ranges && c <= (it - 1)->last ? (it - 1)->value : 0;
}

const t::MappingRange& mapping_of(char32_t c) {
    const auto* end = t::mapping + t::mapping_size;
    const auto* it = std::upper_bound(
        t::mapping, end, c, [](char32_t v, const t::MappingRange& r) { return v < r.first; });
    return *(it - 1);  // the table starts at U+0000 and covers every code point
}

// ---- Normalization form C ----------------------------------------------------------------

// Hangul syllables decompose and compose by arithmetic, not by table.
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28;
constexpr char32_t kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

std::uint8_t combining_class(char32_t c) {
    return value_in(t::combining_classes, t::combining_classes_size, c);
}

void decompose(char32_t c, std::u32string& out) {
    if (c >= kSBase && c < kSBase + kSCount) {
        char32_t s = c - kSBase;
        out += kLBase + s / kNCount;
        out += kVBase + (s % kNCount) / kTCount;
        if (s % kTCount != 0) out += kTBase + s % kTCount;
        return;
    }
    const auto* end = t::decompositions + t::decompositions_size;
    const auto* it =
        std::lower_bound(t::decompositions, end, c,
                         [](const t::Decomposition& d, char32_t v) { return d.code_point < v; });
    if (it == end || it->code_point != c) {
        out += c;
        return;
    }
    for (std::size_t k = 0; k < it->length; ++k)
        decompose(t::decomposition_pool[it->offset + k], out);
}

std::optional<char32_t> compose(char32_t first, char32_t second) {
    if (first >= kLBase && first < kLBase + kLCount && second >= kVBase &&
        second < kVBase + kVCount) {
        return kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
    }
    if (first >= kSBase && first < kSBase + kSCount && (first - kSBase) % kTCount == 0 &&
        second > kTBase && second < kTBase + kTCount) {
        return first + (second - kTBase);
    }
    const auto* end = t::compositions + t::compositions_size;
    const auto* it =
        std::lower_bound(t::compositions, end, std::pair{first, second},
                         [](const t::Composition& p, std::pair<char32_t, char32_t> v) {
                             return p.first != v.first ? p.first < v.first : p.second < v.second;
                         });
    if (it != end && it->first == first && it->second == second) return it->composite;
    return std::nullopt;
}

// ---- Punycode ----------------------------------------------------------------------------

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
constexpr std::uint32_t kMaxInt = 0xFFFFFFFF;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first_time) {
    delta = first_time ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    if (k <= bias) return kTMin;
    if (k >= bias + kTMax) return kTMax;
    return k - bias;
}

int digit_value(char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '0' && c <= '9') return c - '0' + 26;
    return -1;
}

char digit_char(std::uint32_t d) {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26);
}

// Counts at positions 0..size-1 (a Fenwick tree): a change, a prefix sum and the search for
// the position where a prefix sum is reached each take log n steps. With it Punycode handles
// a long label in n log n steps where the textbook loops take n squared.
class PositionCounts {
  public:
    // Every position starts at `initial`.
    PositionCounts(std::size_t size, std::int32_t initial) : tree_(size + 1, 0) {
        for (std::size_t p = 1; p <= size; ++p)
            tree_[p] = initial * static_cast<std::int32_t>(p & (~p + 1));
    }

    void add(std::size_t position, std::int32_t value) {
        for (std::size_t p = position + 1; p < tree_.size(); p += p & (~p + 1)) tree_[p] += value;
    }

    // The sum over the positions before `end`.
    std::uint64_t sum_before(std::size_t end) const {
        std::int64_t sum = 0;
        for (std::size_t p = end; p > 0; p -= p & (~p + 1)) sum += tree_[p];
        return static_cast<std::uint64_t>(sum);
    }

    // With counts of 0 and 1: the position of the one with `rank` ones before it. The caller
    // makes sure there is such a position.
    std::size_t position_of(std::uint64_t rank) const {
        std::size_t p = 0;
        for (std::size_t step = std::bit_floor(tree_.size() - 1); step > 0; step >>= 1) {
            if (p + step < tree_.size() && static_cast<std::uint64_t>(tree_[p + step]) <= rank) {
                p += step;
                rank -= static_cast<std::uint64_t>(tree_[p]);
            }
        }
        return p;
    }

  private:
    std::vector<std::int32_t> tree_;  // 1-based
};

// ---- UTS #46 validity ----------------------------------------------------------------------

t::BidiKind bidi_kind(char32_t c) {
    return static_cast<t::BidiKind>(value_in(t::bidi_classes, t::bidi_classes_size, c));
}

bool is_virama(char32_t c) {
    return in_ranges(t::viramas, t::viramas_size, c);
}

// The joiner rules: ZERO WIDTH JOINER only after a virama; ZERO WIDTH NON-JOINER after a
// virama or between a left- or dual-joining and a right- or dual-joining character, with
// only transparent characters in between.
bool joiners_ok(const std::u32string& label) {
    const auto transparent = [](char32_t c) {
        return in_ranges(t::joining_transparent, t::joining_transparent_size, c);
    };
    for (std::size_t i = 0; i < label.size(); ++i) {
        char32_t c = label[i];
        if (c != 0x200C && c != 0x200D) continue;
        if (i > 0 && is_virama(label[i - 1])) continue;
        if (c == 0x200D) return false;
        std::size_t j = i;
        while (j > 0 && transparent(label[j - 1])) --j;
        if (j == 0 ||
            !in_ranges(t::joining_left_or_dual, t::joining_left_or_dual_size, label[j - 1])) {
            return false;
        }
        std::size_t k = i + 1;
        while (k < label.size() && transparent(label[k])) ++k;
        if (k == label.size() ||
            !in_ranges(t::joining_right_or_dual, t::joining_right_or_dual_size, label[k])) {
            return false;
        }
    }
    return true;
}

// The six conditions of RFC 5893, section 2, for one label of a bidi domain name.
bool bidi_ok(const std::u32string& label) {
    std::vector<t::BidiKind> kinds;
    kinds.reserve(label.size());
    for (char32_t c : label) kinds.push_back(bidi_kind(c));
    std::size_t last = kinds.size();
    while (last > 0 && kinds[last - 1] == t::kBidiNSM) --last;
    if (last == 0) return false;  // only marks: the first character is no L, R or AL
    t::BidiKind end = kinds[last - 1];
    if (kinds[0] == t::kBidiL) {
        for (auto k : kinds) {
            if (k != t::kBidiL && k != t::kBidiEN && k != t::kBidiNeutral && k != t::kBidiNSM) {
                return false;
            }
        }
        return end == t::kBidiL || end == t::kBidiEN;
    }
    if (kinds[0] != t::kBidiRorAL) return false;
    bool has_en = false, has_an = false;
    for (auto k : kinds) {
        if (k == t::kBidiL || k == t::kBidiOther) return false;
        has_en |= k == t::kBidiEN;
        has_an |= k == t::kBidiAN;
    }
    if (has_en && has_an) return false;
    return end == t::kBidiRorAL || end == t::kBidiEN || end == t::kBidiAN;
}

bool starts_with_xn(const std::u32string& label) {
    return label.size() >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' &&
           label[3] == '-';
}

// The validity criteria for a non-empty label, nontransitional, without hyphen checks; the
// bidi rule needs the whole domain and is checked by the caller.
bool label_valid(const std::u32string& label) {
    if (to_nfc(label) != label) return false;
    if (starts_with_xn(label)) return false;
    if (in_ranges(t::marks, t::marks_size, label[0])) return false;
    for (char32_t c : label) {
        if (c == '.' || mapping_of(c).status != t::kValid) return false;
    }
    return joiners_ok(label);
}

bool is_ascii(const std::u32string& s) {
    return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

// UTS #46 ToASCII with the URL Standard's settings; nullopt when an error is recorded.
std::optional<std::string> uts46_to_ascii(const std::u32string& domain) {
    // Map.
    std::u32string mapped;
    mapped.reserve(domain.size());
    for (char32_t c : domain) {
        const auto& m = mapping_of(c);
        switch (m.status) {
            case t::kMapped:
                mapped.append(t::mapping_pool + m.offset, m.length);
                break;
            case t::kIgnored:
                break;
            default:
                mapped += c;
                break;  // valid, and disallowed (the labels' check fails it)
        }
    }
    // Normalize, break, convert and validate.
    std::u32string normalized = to_nfc(mapped);
    std::vector<std::u32string> labels;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = normalized.find(U'.', start);
        labels.push_back(normalized.substr(start, dot - start));
        if (dot == std::u32string::npos) break;
        start = dot + 1;
    }
    bool bidi_domain = false;
    for (auto& label : labels) {
        if (starts_with_xn(label)) {
            if (!is_ascii(label)) return std::nullopt;
            std::string encoded(label.begin() + 4, label.end());
            auto decoded = punycode_decode(encoded);
            if (!decoded || decoded->empty() || is_ascii(*decoded)) return std::nullopt;
            label = std::move(*decoded);
        }
        if (!label.empty() && !label_valid(label)) return std::nullopt;
        for (char32_t c : label) {
            auto k = bidi_kind(c);
            bidi_domain |= k == t::kBidiRorAL || k == t::kBidiAN;
        }
    }
    if (bidi_domain) {
        for (const auto& label : labels) {
            if (!label.empty() && !bidi_ok(label)) return std::nullopt;
        }
    }
    // Punycode the labels that are not ASCII and join them.
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out += '.';
        if (is_ascii(labels[i])) {
            for (char32_t c : labels[i]) out += static_cast<char>(c);
            continue;
        }
        auto encoded = punycode_encode(labels[i]);
        if (!encoded) return std::nullopt;
        out += "xn--";
        out += *encoded;
    }
    return out;
}

// The URL Standard's forbidden domain code points: its forbidden host code points, the C0
// controls, "%" and U+007F.
bool is_forbidden_domain_code_point(char32_t c) {
    static constexpr std::u32string_view kForbidden = U"#%/:<>?@[\\]^|\x7F";
    return c <= 0x20 /* C0 controls and space */ || kForbidden.find(c) != std::u32string_view::npos;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
    auto code_points = utf8_to_code_points(domain);
    if (!code_points) return make_error(kToAsciiError);
    auto ascii = uts46_to_ascii(*code_points);
    if (!ascii || ascii->empty()) return make_error(kToAsciiError);
    for (char c : *ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return make_error("domain-invalid-code-point");
        }
    }
    return std::move(*ascii);
}

std::u32string to_nfc(std::u32string_view text) {
    std::u32string d;
    d.reserve(text.size());
    for (char32_t c : text) decompose(c, d);
    std::vector<std::uint8_t> classes(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) classes[i] = combining_class(d[i]);
    // Canonical ordering: a stable sort of each run of non-starters by combining class. A
    // merge sort, not insertion, since a pasted text can hold a run of thousands of marks.
    std::vector<std::pair<std::uint8_t, char32_t>> run;
    for (std::size_t i = 0; i < d.size();) {
        if (classes[i] == 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < d.size() && classes[end] != 0) ++end;
        if (end - i > 1) {
            run.clear();
            for (std::size_t k = i; k < end; ++k) run.emplace_back(classes[k], d[k]);
            std::stable_sort(run.begin(), run.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (std::size_t k = i; k < end; ++k) std::tie(classes[k], d[k]) = run[k - i];
        }
        i = end;
    }
    // Canonical composition: each character combines with the last starter unless blocked by
    // a character between them of class 0 or of a class not below its own.
    std::u32string out;
    out.reserve(d.size());
    std::size_t starter = std::u32string::npos;
    int last_class = -1;  // class of the last character kept after the starter; -1: none
    for (std::size_t i = 0; i < d.size(); ++i) {
        const char32_t c = d[i];
        const int cc = classes[i];
        bool blocked = last_class != -1 && (last_class == 0 || last_class >= cc);
        if (starter != std::u32string::npos && !blocked) {
            if (auto composite = compose(out[starter], c)) {
                out[starter] = *composite;
                continue;
            }
        }
        if (cc == 0) {
            starter = out.size();
            last_class = -1;
        } else {
            last_class = cc;
        }
        out += c;
    }
    return out;
}

std::optional<std::u32string> punycode_decode(std::string_view encoded) {
    std::u32string basic;
    std::size_t delimiter = encoded.rfind('-');
    std::size_t pos = 0;
    if (delimiter != std::string_view::npos && delimiter > 0) {
        for (char c : encoded.substr(0, delimiter)) {
            if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
            basic += static_cast<char32_t>(c);
        }
        pos = delimiter + 1;
    }
    // Each decoded code point with the index it is inserted at in the text decoded so far.
    std::vector<std::pair<char32_t, std::uint32_t>> inserts;
    std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
    while (pos < encoded.size()) {
        std::uint32_t old_i = i, w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (pos >= encoded.size()) return std::nullopt;
            int digit = digit_value(encoded[pos++]);
            if (digit < 0) return std::nullopt;
            if (static_cast<std::uint32_t>(digit) > (kMaxInt - i) / w) return std::nullopt;
            i += static_cast<std::uint32_t>(digit) * w;
            std::uint32_t th = threshold(k, bias);
            if (static_cast<std::uint32_t>(digit) < th) break;
            if (w > kMaxInt / (kBase - th)) return std::nullopt;
            w *= kBase - th;
        }
        auto points = static_cast<std::uint32_t>(basic.size() + inserts.size() + 1);
        bias = adapt(i - old_i, points, old_i == 0);
        if (i / points > kMaxInt - n) return std::nullopt;
        n += i / points;
        i %= points;
        if (n > 0x10FFFF) return std::nullopt;
        inserts.emplace_back(static_cast<char32_t>(n), i);
        ++i;
    }
    // Inserting one by one moves the tail each time. Placed from the last insert back, each
    // code point takes the free slot with as many free slots before it as its index; the
    // basic code points fill the slots left, in order.
    const std::size_t total = basic.size() + inserts.size();
    std::u32string out(total, U'\0');
    std::vector<bool> taken(total);
    PositionCounts free_slots(total, 1);
    for (std::size_t k = inserts.size(); k-- > 0;) {
        std::size_t slot = free_slots.position_of(inserts[k].second);
        out[slot] = inserts[k].first;
        taken[slot] = true;
        free_slots.add(slot, -1);
    }
    std::size_t next_basic = 0;
    for (std::size_t slot = 0; slot < total; ++slot) {
        if (!taken[slot]) out[slot] = basic[next_basic++];
    }
    return out;
}

std::optional<std::string> punycode_encode(std::u32string_view label) {
    std::string out;
    // Positions of the code points already encoded (below n); the deltas count them.
    PositionCounts below_n(label.size(), 0);
    // The other code points with their positions, in the order they are encoded.
    std::vector<std::pair<char32_t, std::size_t>> pending;
    for (std::size_t p = 0; p < label.size(); ++p) {
        if (label[p] < 0x80) {
            out += static_cast<char>(label[p]);
            below_n.add(p, 1);
        } else {
            pending.emplace_back(label[p], p);
        }
    }
    std::sort(pending.begin(), pending.end());
    const auto basic = static_cast<std::uint32_t>(out.size());
    std::uint32_t handled = basic;
    if (basic > 0) out += '-';
    std::uint32_t n = kInitialN, bias = kInitialBias;
    std::uint64_t delta = 0;  // checked against kMaxInt after each addition
    for (std::size_t group = 0; group < pending.size();) {
        const char32_t m = pending[group].first;
        if (m - n > (kMaxInt - delta) / (handled + 1)) return std::nullopt;
        delta += std::uint64_t{m - n} * (handled + 1);
        n = m;
        std::size_t end = group;
        while (end < pending.size() && pending[end].first == m) ++end;
        std::size_t from = 0;  // the code points below n from here on are not yet counted
        for (std::size_t k = group; k < end; ++k) {
            const std::size_t at = pending[k].second;
            delta += below_n.sum_before(at) - below_n.sum_before(from);
            if (delta > kMaxInt) return std::nullopt;
            auto q = static_cast<std::uint32_t>(delta);
            for (std::uint32_t d = kBase;; d += kBase) {
                std::uint32_t th = threshold(d, bias);
                if (q < th) break;
                out += digit_char(th + (q - th) % (kBase - th));
                q = (q - th) / (kBase - th);
            }
            out += digit_char(q);
            bias = adapt(static_cast<std::uint32_t>(delta), handled + 1, handled == basic);
            delta = 0;
            ++handled;
            from = at + 1;
        }
        delta += below_n.sum_before(label.size()) - below_n.sum_before(from) + 1;
        if (delta > kMaxInt) return std::nullopt;
        for (std::size_t k = group; k < end; ++k) below_n.add(pending[k].second, 1);
        ++n;
        group = end;
    }
    return out;
}

}  // namespace ombrel::url
