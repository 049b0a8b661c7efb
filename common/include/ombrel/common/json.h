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
//
// For output in an order of the caller's choosing (records in declared field order) and for
// reading with the position of an error, see json_stream.h, on which these are built.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ombrel/common/result.h"

namespace ombrel::json {

using Value = nlohmann::json;

// No white space anywhere; "," between members and elements, ":" after keys.
// Numbers: integers in decimal; floats in their shortest form that reads back as the same
// double (see number_text); a float that is not finite is written as null.
std::string to_compact(const Value& value);

// Two-space indent, LF line ends, "key": value, one member or element per line, an empty
// array or object as "[]" or "{}" on its key's line, no line feed after the last bracket.
std::string to_pretty(const Value& value);

// Appends one JSON string literal (quotes included) with the system's escapes: \" \\ \b \f
// \n \r \t, other characters below U+0020 as \u00xx (lower-case hex), everything else as
// its UTF-8 bytes; "/" is not escaped. Ill-formed UTF-8 is written as U+FFFD, so the output
// is always valid JSON.
void append_string_literal(std::string& out, std::string_view utf8);

// The shortest decimal text that reads back as exactly this double, always with a "." or an
// exponent so that it reads back as a float: 1.0, 0.1, -0.0, 1e21, 1.5e-7, 1.2345678901234567e16.
// Plain notation for magnitudes from 1e-5 up to below 1e16, exponent notation ("e", a "-"
// only for negative exponents) otherwise.
// Not finite: "null" (JSON has no form for it).
std::string number_text(double value);

struct ReadOptions {
    // Deepest nesting of arrays and objects accepted; the outermost counts as level 1.
    std::size_t max_depth = 127;
};

// Reads one whole JSON text (RFC 8259): one value with only space, tab, LF and CR around it.
// Strings must be valid UTF-8 and may not hold unpaired surrogate escapes; a key given twice
// in one object is an error. Integers that fit are kept as integers (unsigned when not
// negative, signed when negative); others, and "-0", become floats; a float beyond the
// double range is an error.
// Errors read like "{what} at line {L} column {C}" (column counted in bytes, 1-based, of the
// byte where reading stopped).
Result<Value> parse(std::string_view text, ReadOptions options = {});

// A JSON value held as its compact text: a value that is kept long and read seldom (each
// server's outbound, a thousand of them in a large subscription) takes a few times less
// memory so than parsed. value() gives back what it was made from (as read from a JSON text:
// strings in UTF-8, numbers finite); equality is that of the texts, which keeps number kinds
// apart (1 and 1.0 differ).
class CompactValue {
  public:
    CompactValue() = default;  // null
    explicit CompactValue(const Value& value);
    Value value() const;
    const std::string& text() const { return text_; }
    bool operator==(const CompactValue&) const = default;

  private:
    std::string text_ = "null";
};

// Equality that keeps number kinds apart (1 and 1.0 differ), unlike Value::operator==;
// signed and unsigned integers of the same value are equal.
bool strictly_equal(const Value& a, const Value& b);

// Typed access to the members of values that came from outside, without exceptions: each
// gives nothing when the value is no object, lacks the key, or holds a member of another
// type. A text is a view into the value and lives as long as it.
const Value* member(const Value& value, std::string_view key);
std::optional<std::string_view> string_member(const Value& value, std::string_view key);
std::optional<bool> bool_member(const Value& value, std::string_view key);
// Any number (integer or float) as a double.
std::optional<double> number_member(const Value& value, std::string_view key);

}  // namespace ombrel::json
