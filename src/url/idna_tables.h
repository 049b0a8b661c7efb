#pragma once
// The Unicode tables behind idna.cpp. The build generates their contents from the tr46
// package and the Unicode data (cmake/generate_idna_tables.js); every array is sorted by
// code point.

#include <cstddef>
#include <cstdint>

namespace ombrel::url::idna_tables {

// Status of a code point in the IDNA mapping table, with the URL Standard's settings applied
// (deviation characters are valid; the STD3 statuses count as valid and mapped).
enum Status : std::uint8_t { kValid = 0, kMapped = 1, kIgnored = 2, kDisallowed = 3 };

// From `first` up to the next range's first code point. A mapped range maps each of its
// code points to mapping_pool[offset .. offset + length).
struct MappingRange {
    char32_t first;
    std::uint16_t offset;
    std::uint8_t length;
    std::uint8_t status;
};

struct CodePointRange {
    char32_t first, last;
};

struct CodePointValue {
    char32_t first, last;
    std::uint8_t value;
};

// The rules of right-to-left labels tell these kinds apart; kNeutral stands for ES, CS, ET,
// ON and BN, kOther for every class that no label may hold.
enum BidiKind : std::uint8_t {
    kBidiOther = 0,
    kBidiL = 1,
    kBidiRorAL = 2,
    kBidiEN = 3,
    kBidiAN = 4,
    kBidiNSM = 5,
    kBidiNeutral = 6,
};

// Canonical (not compatibility) single-level decomposition.
struct Decomposition {
    char32_t code_point;
    std::uint16_t offset;
    std::uint8_t length;
};

// A primary composite: `first` followed by `second` composes to `composite`.
struct Composition {
    char32_t first, second, composite;
};

extern const MappingRange mapping[];
extern const std::size_t mapping_size;
extern const char32_t mapping_pool[];

// General_Category=Mark; Canonical_Combining_Class=Virama; Joining_Type L or D, T, R or D.
extern const CodePointRange marks[];
extern const std::size_t marks_size;
extern const CodePointRange viramas[];
extern const std::size_t viramas_size;
extern const CodePointRange joining_left_or_dual[];
extern const std::size_t joining_left_or_dual_size;
extern const CodePointRange joining_transparent[];
extern const std::size_t joining_transparent_size;
extern const CodePointRange joining_right_or_dual[];
extern const std::size_t joining_right_or_dual_size;

// BidiKind per code point (absent: kBidiOther).
extern const CodePointValue bidi_classes[];
extern const std::size_t bidi_classes_size;

// Canonical_Combining_Class per code point (absent: 0).
extern const CodePointValue combining_classes[];
extern const std::size_t combining_classes_size;

extern const Decomposition decompositions[];
extern const std::size_t decompositions_size;
extern const char32_t decomposition_pool[];

extern const Composition compositions[];
extern const std::size_t compositions_size;

}  // namespace ombrel::url::idna_tables
