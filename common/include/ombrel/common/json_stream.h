#pragma once
// Streaming JSON: a writer that emits members and elements in the caller's order, and a pull
// reader that yields one token at a time, from a text or from a parsed value. Records use
// them to be written in declared field order and read field by field, with the position of
// the first error when reading a text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/common/json.h"
#include "ombrel/common/result.h"

namespace ombrel::json {

// Appends JSON text to a string. The caller emits a well-formed sequence (a key before each
// member value, balanced begin/end); the writer places commas, colons, line ends and indents.
class Writer {
  public:
    enum class Style { compact, pretty };

    Writer(std::string& out, Style style) : out_(out), style_(style) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void null();
    void boolean(bool b);
    void integer(std::int64_t n);
    void unsigned_integer(std::uint64_t n);
    void real(double d);  // not finite: null
    void string(std::string_view utf8);
    void value(const Value& v);  // a whole value, without recursion
    void value(const CompactValue& v);

  private:
    void separate();  // before a value or key: comma, line end and indent as needed
    void close(char bracket);

    std::string& out_;
    Style style_;
    std::vector<bool> has_member_;  // one entry per open array or object
    bool after_key_ = false;
};

enum class TokenKind {
    null,
    boolean,
    unsigned_integer,  // not negative, fits 64 bits unsigned
    negative_integer,  // negative, fits 64 bits signed
    real,
    string,
    key,  // an object member's name; its value's tokens follow
    begin_array,
    end_array,
    begin_object,
    end_object,
};

struct Token {
    TokenKind kind = TokenKind::null;
    bool boolean = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    std::string s;  // string and key
};

// A pull source of tokens. After the last token of the outermost value, next() must not be
// called again.
class Reader {
  public:
    virtual ~Reader() = default;
    // Reads the next token; on malformed input returns the error, position included.
    virtual Result<void> next(Token& token) = 0;
    // Where reading stands, as " at line L column C" for a text, empty for a value.
    virtual std::string position() const = 0;
    // An error text about the token last read, with position() appended.
    Error fail(std::string what) const { return make_error(std::move(what) + position()); }
};

// The keys of one object, to find a key given twice: a short list for the few keys objects
// usually have, an ordered set past that, so that no object costs more than n log n.
class KeySet {
  public:
    void clear();
    // False when the key is already in.
    bool insert(std::string_view key);

  private:
    std::vector<std::string> few_;
    std::set<std::string, std::less<>> many_;
};

// Reads a JSON text strictly (see parse). next() reports syntax errors; finish() checks that
// only white space follows the value.
class TextReader final : public Reader {
  public:
    explicit TextReader(std::string_view text, ReadOptions options = {});
    Result<void> next(Token& token) override;
    std::string position() const override;
    Result<void> finish();

    // Reads past the value whose first token is `first` with every check parse() makes, a key
    // given twice in one object included, and with parse()'s error texts, keeping nothing of
    // it: a large text is checked whole without the cost of its values.
    Result<void> skip_strictly(const Token& first);

  private:
    enum class State { start, open_array, open_object, after_key, after_value, done };
    Result<void> read_value(Token& t);
    // The text of the literal goes to `out`; null only checks it.
    Result<void> read_string(std::string* out);
    Result<void> read_key(Token& t);
    Result<void> read_number(Token& t);
    Result<void> read_literal(Token& t);
    Result<void> begin(Token& t, TokenKind kind, char bracket);
    void end(Token& t, TokenKind kind);
    void value_done();
    void skip_space();
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    Error syntax_error(std::string what, std::size_t at) const;  // at: index of the bad byte
    Error eof_error(std::string what) const;

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t max_depth_;
    std::vector<char> open_;  // '[' or '{' per open level
    State state_ = State::start;
    // While skipping, strings are checked but not copied; a key's text is then key_, a view
    // into the text or, for a key with escapes, into the token.
    bool keep_text_ = true;
    std::string_view key_;
    std::vector<KeySet> skip_keys_;  // one per nesting level below the skipped value's start
};

// Yields the tokens of a parsed value.
class ValueReader final : public Reader {
  public:
    explicit ValueReader(const Value& root) : root_(&root) {}
    Result<void> next(Token& token) override;
    std::string position() const override { return {}; }

  private:
    void emit(const Value& v, Token& t);
    struct Frame {
        const Value* container;
        Value::const_iterator it;
        bool key_given;
    };
    const Value* root_;
    bool started_ = false;
    std::vector<Frame> frames_;
};

// Reads one whole value whose first token has been read; a key given twice is an error.
Result<Value> read_value(Reader& reader, Token& first);
// Reads past one value whose first token has been read, checking only well-formedness.
Result<void> skip_value(Reader& reader, const Token& first);

// The token as serde-style error texts describe it: "null", "boolean `true`", "integer `7`",
// "floating point `1.5`", "string \"x\"", "sequence", "map". A string longer than 64 bytes
// is cut there, with "…" before its closing quote.
std::string describe(const Token& token);

}  // namespace ombrel::json
