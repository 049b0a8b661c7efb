#pragma once
// The JSON groundwork every module shares.
//
// Values: `json::Value` is nlohmann's json with std::map objects, so object keys are always
// in ascending byte order; that is the written form of every value the system builds
// (configurations, pipe messages, frames, snapshots, events).
//
// Writers: exact output (escapes, number forms, pretty layout) is ours, not nlohmann's dump.
// Reader: strict; it refuses duplicate object keys, trailing data, nesting beyond a depth
// limit (without recursing) and invalid UTF-8, which nlohmann's default parser does not.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ombrel/result.h"

namespace ombrel::json {

using Value = nlohmann::json;

// No white space anywhere; "," between members and elements, ":" after keys.
std::string to_compact(const Value& value);

// Two-space indent, LF line ends, "key": value, one member or element per line, an empty
// array or object as "[]" or "{}" on its key's line, no line feed after the last bracket.
std::string to_pretty(const Value& value);

// Appends one JSON string literal (quotes included) with the system's escapes: \" \\ \b \f
// \n \r \t, other characters below U+0020 as \u00xx (lower-case hex), everything else as
// its UTF-8 bytes; "/" is not escaped.
void append_string_literal(std::string& out, std::string_view utf8);

struct ReadOptions {
    // Deepest nesting of arrays and objects accepted; the outermost counts as level 1.
    std::size_t max_depth = 128;
};

// Reads one whole JSON text (RFC 8259): one value with only space, tab, LF and CR around it.
// Errors read like "{what} at line {L} column {C}".
Result<Value> parse(std::string_view text, ReadOptions options = {});

// Equality that keeps number kinds apart (1 and 1.0 differ), unlike Value::operator==.
bool strictly_equal(const Value& a, const Value& b);

}  // namespace ombrel::json
