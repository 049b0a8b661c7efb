#include "ombrel/common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "ombrel/common/json_stream.h"
#include "ombrel/common/text.h"

namespace ombrel::json {
namespace {

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// The escape that both JSON and Rust's Debug form (used in error texts) give these characters.
const char* common_escape(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return nullptr;
    }
}

void append_escaped(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, run, i - run);
        run = i + 1;
        if (const char* e = common_escape(c)) {
            out += e;
        } else if (c == '\b') {
            out += "\\b";
        } else if (c == '\f') {
            out += "\\f";
        } else {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

// Decimal order of magnitude of a JSON number's lexeme: its first non-zero digit stands for
// 10^order. Only called for numbers that are not zero.
long long decimal_order(std::string_view lexeme) {
    std::size_t i = lexeme[0] == '-' ? 1 : 0;
    const std::size_t int_start = i;
    while (i < lexeme.size() && is_digit(lexeme[i])) ++i;
    const std::size_t int_end = i;
    long long order = 0;
    std::size_t first = lexeme.find_first_not_of('0', int_start);
    if (first < int_end) {
        order = static_cast<long long>(int_end - first) - 1;
    } else if (i < lexeme.size() && lexeme[i] == '.') {
        order = -static_cast<long long>(lexeme.find_first_not_of('0', i + 1) - i);
    }
    i = lexeme.find_first_of("eE");
    if (i != std::string_view::npos) {
        ++i;
        bool negative = false;
        if (lexeme[i] == '+' || lexeme[i] == '-') negative = lexeme[i++] == '-';
        long long e = 0;
        for (; i < lexeme.size(); ++i) e = std::min(e * 10 + (lexeme[i] - '0'), 1000000LL);
        order += negative ? -e : e;
    }
    return order;
}

}  // namespace

// ---- writing ----

void append_string_literal(std::string& out, std::string_view utf8) {
    if (is_valid_utf8(utf8)) {
        append_escaped(out, utf8);
    } else {
        append_escaped(out, utf8_lossy(utf8));
    }
}

std::string number_text(double value) {
    if (!std::isfinite(value)) return "null";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // The shortest round-trip digits come from to_chars; the layout is then chosen here.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    int exp10 = 0;
    std::string_view e = sci.substr(e_at + 1);
    if (e[0] == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;   // value = 0.DIGITS * 10^kk
    const int k = kk - length;  // value = DIGITS * 10^k
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

void Writer::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_member_.empty()) return;
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
    if (style_ == Style::pretty) {
        out_ += '\n';
        out_.append(2 * has_member_.size(), ' ');
    }
}

void Writer::close(char bracket) {
    bool any = has_member_.back();
    has_member_.pop_back();
    if (style_ == Style::pretty && any) {
        out_ += '\n';
        out_.append(2 * has_member_.size(), ' ');
    }
    out_ += bracket;
}

void Writer::begin_object() {
    separate();
    out_ += '{';
    has_member_.push_back(false);
}

void Writer::end_object() {
    close('}');
}

void Writer::begin_array() {
    separate();
    out_ += '[';
    has_member_.push_back(false);
}

void Writer::end_array() {
    close(']');
}

void Writer::key(std::string_view name) {
    separate();
    append_string_literal(out_, name);
    out_ += style_ == Style::pretty ? ": " : ":";
    after_key_ = true;
}

void Writer::null() {
    separate();
    out_ += "null";
}

void Writer::boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t n) {
    separate();
    out_ += std::to_string(n);
}

void Writer::unsigned_integer(std::uint64_t n) {
    separate();
    out_ += std::to_string(n);
}

void Writer::real(double d) {
    separate();
    out_ += number_text(d);
}

void Writer::string(std::string_view utf8) {
    separate();
    append_string_literal(out_, utf8);
}

void Writer::value(const Value& root) {
    struct Frame {
        const Value* container;
        Value::const_iterator it;
    };
    std::vector<Frame> stack;
    auto open_or_write = [&](const Value& v) {
        switch (v.type()) {
            case Value::value_t::array:
                begin_array();
                stack.push_back({&v, v.cbegin()});
                break;
            case Value::value_t::object:
                begin_object();
                stack.push_back({&v, v.cbegin()});
                break;
            case Value::value_t::boolean:
                boolean(v.get<bool>());
                break;
            case Value::value_t::number_integer:
                integer(v.get<std::int64_t>());
                break;
            case Value::value_t::number_unsigned:
                unsigned_integer(v.get<std::uint64_t>());
                break;
            case Value::value_t::number_float:
                real(v.get<double>());
                break;
            case Value::value_t::string:
                string(v.get_ref<const std::string&>());
                break;
            default:
                null();
                break;  // null; binary and discarded never occur in our values
        }
    };
    open_or_write(root);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.it == f.container->cend()) {
            if (f.container->is_array()) {
                end_array();
            } else {
                end_object();
            }
            stack.pop_back();
            continue;
        }
        auto it = f.it++;
        if (f.container->is_object()) key(it.key());
        open_or_write(*it);  // may grow the stack: f is not used after this
    }
}

void Writer::value(const CompactValue& v) {
    if (style_ == Style::pretty) {
        value(v.value());
        return;
    }
    separate();
    out_ += v.text();  // already as this writer would write it
}

std::string to_compact(const Value& value) {
    std::string out;
    Writer(out, Writer::Style::compact).value(value);
    return out;
}

std::string to_pretty(const Value& value) {
    std::string out;
    Writer(out, Writer::Style::pretty).value(value);
    return out;
}

// ---- reading a text ----

TextReader::TextReader(std::string_view text, ReadOptions options)
    : text_(text), max_depth_(options.max_depth) {}

namespace {

std::string position_text(std::string_view text, std::size_t end) {
    if (end > text.size()) end = text.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

}  // namespace

std::string TextReader::position() const {
    return position_text(text_, pos_);
}

Error TextReader::syntax_error(std::string what, std::size_t at) const {
    return make_error(std::move(what) + position_text(text_, at + 1));
}

Error TextReader::eof_error(std::string what) const {
    return make_error(std::move(what) + position_text(text_, text_.size()));
}

void TextReader::skip_space() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

void TextReader::value_done() {
    state_ = open_.empty() ? State::done : State::after_value;
}

Result<void> TextReader::begin(Token& t, TokenKind kind, char bracket) {
    if (open_.size() >= max_depth_) return syntax_error("recursion limit exceeded", pos_);
    ++pos_;
    open_.push_back(bracket);
    state_ = bracket == '[' ? State::open_array : State::open_object;
    t.kind = kind;
    return {};
}

void TextReader::end(Token& t, TokenKind kind) {
    ++pos_;
    open_.pop_back();
    t.kind = kind;
    value_done();
}

Result<void> TextReader::read_key(Token& t) {
    if (peek() == '"') {
        t.kind = TokenKind::key;
        const std::size_t start = pos_;
        auto r = read_string(keep_text_ ? &t.s : nullptr);
        if (!r) return r;
        if (!keep_text_) {
            key_ = text_.substr(start + 1, pos_ - start - 2);
            if (key_.find('\\') != std::string_view::npos) {
                // Rare: the key's text differs from its bytes, so it is read again, kept.
                pos_ = start;
                (void)read_string(&t.s);
                key_ = t.s;
            }
        }
        state_ = State::after_key;
        return r;
    }
    if (peek() < 0) return eof_error("EOF while parsing an object");
    if (peek() == '}') return syntax_error("trailing comma", pos_);
    return syntax_error("key must be a string", pos_);
}

Result<void> TextReader::next(Token& t) {
    skip_space();
    const int c = peek();
    switch (state_) {
        case State::start:
            return read_value(t);
        case State::open_array:
            if (c == ']') {
                end(t, TokenKind::end_array);
                return {};
            }
            return read_value(t);
        case State::open_object:
            if (c == '}') {
                end(t, TokenKind::end_object);
                return {};
            }
            return read_key(t);
        case State::after_key:
            if (c < 0) return eof_error("EOF while parsing an object");
            if (c != ':') return syntax_error("expected `:`", pos_);
            ++pos_;
            skip_space();
            return read_value(t);
        case State::after_value: {
            const bool in_array = open_.back() == '[';
            if (c == ',') {
                ++pos_;
                skip_space();
                if (!in_array) return read_key(t);
                if (peek() == ']') return syntax_error("trailing comma", pos_);
                return read_value(t);
            }
            if (c == (in_array ? ']' : '}')) {
                end(t, in_array ? TokenKind::end_array : TokenKind::end_object);
                return {};
            }
            if (c < 0)
                return eof_error(in_array ? "EOF while parsing a list"
                                          : "EOF while parsing an object");
            return syntax_error(in_array ? "expected `,` or `]`" : "expected `,` or `}`", pos_);
        }
        case State::done:
            break;
    }
    return make_error("no more tokens");
}

Result<void> TextReader::finish() {
    skip_space();
    if (pos_ < text_.size()) return syntax_error("trailing characters", pos_);
    return {};
}

void KeySet::clear() {
    few_.clear();
    many_.clear();
}

bool KeySet::insert(std::string_view key) {
    constexpr std::size_t kFew = 16;
    if (many_.empty()) {
        for (const std::string& k : few_) {
            if (k == key) return false;
        }
        if (few_.size() < kFew) {
            few_.emplace_back(key);
            return true;
        }
        for (std::string& k : few_) many_.insert(std::move(k));
        few_.clear();
    }
    return many_.emplace(key).second;
}

Result<void> TextReader::skip_strictly(const Token& first) {
    if (first.kind != TokenKind::begin_array && first.kind != TokenKind::begin_object) return {};
    struct KeepText {
        bool& keep;
        ~KeepText() { keep = true; }
    } restore{keep_text_};
    keep_text_ = false;
    // Levels counted from the skipped value's own; an array's level keeps no keys.
    std::size_t depth = 0;
    auto open_level = [&](bool object) {
        if (skip_keys_.size() <= depth) skip_keys_.resize(depth + 1);
        if (object) skip_keys_[depth].clear();
        ++depth;
    };
    open_level(first.kind == TokenKind::begin_object);
    Token t;
    while (depth > 0) {
        if (auto r = next(t); !r) return r;
        switch (t.kind) {
            case TokenKind::begin_array:
            case TokenKind::begin_object:
                open_level(t.kind == TokenKind::begin_object);
                break;
            case TokenKind::end_array:
            case TokenKind::end_object:
                --depth;
                break;
            case TokenKind::key:
                if (!skip_keys_[depth - 1].insert(key_)) {
                    return fail("duplicate key \"" + utf8_lossy(key_) + "\"");
                }
                break;
            default:
                break;
        }
    }
    return {};
}

Result<void> TextReader::read_value(Token& t) {
    const int c = peek();
    if (c < 0) return eof_error("EOF while parsing a value");
    if (c == '[') return begin(t, TokenKind::begin_array, '[');
    if (c == '{') return begin(t, TokenKind::begin_object, '{');
    if (c == '"') {
        t.kind = TokenKind::string;
        auto r = read_string(keep_text_ ? &t.s : nullptr);
        if (r) value_done();
        return r;
    }
    if (c == 't' || c == 'f' || c == 'n') return read_literal(t);
    if (c == '-' || is_digit(c)) return read_number(t);
    return syntax_error("expected value", pos_);
}

Result<void> TextReader::read_literal(Token& t) {
    const char c = text_[pos_];
    std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (pos_ + k >= text_.size()) return eof_error("EOF while parsing a value");
        if (text_[pos_ + k] != word[k]) return syntax_error("expected ident", pos_ + k);
    }
    pos_ += word.size();
    t.kind = c == 'n' ? TokenKind::null : TokenKind::boolean;
    t.boolean = c == 't';
    value_done();
    return {};
}

Result<void> TextReader::read_number(Token& t) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    auto need_digit = [&]() -> Result<void> {
        if (peek() < 0) return eof_error("EOF while parsing a value");
        if (!is_digit(peek())) return syntax_error("invalid number", pos_);
        return {};
    };
    if (auto r = need_digit(); !r) return r;
    const std::size_t int_start = pos_;
    if (peek() == '0') {
        ++pos_;
        if (is_digit(peek())) return syntax_error("invalid number", pos_);
    } else {
        while (is_digit(peek())) ++pos_;
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (peek() == '.') {
        ++pos_;
        is_float = true;
        if (auto r = need_digit(); !r) return r;
        while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        is_float = true;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (auto r = need_digit(); !r) return r;
        while (is_digit(peek())) ++pos_;
    }
    const std::string_view lexeme = text_.substr(start, pos_ - start);
    if (!is_float) {
        std::uint64_t magnitude = 0;
        auto [ptr, ec] =
            std::from_chars(text_.data() + int_start, text_.data() + int_end, magnitude);
        (void)ptr;
        if (ec == std::errc()) {
            constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
            if (!negative) {
                t.kind = TokenKind::unsigned_integer;
                t.u = magnitude;
                value_done();
                return {};
            }
            if (magnitude != 0 && magnitude <= min_magnitude) {
                t.kind = TokenKind::negative_integer;
                t.i = magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
                value_done();
                return {};
            }
            // "-0" and integers beyond 64 bits are read as floats.
        }
    }
    double d = 0;
    auto res = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
        if (decimal_order(lexeme) > 0) return syntax_error("number out of range", pos_ - 1);
        d = negative ? -0.0 : 0.0;  // too small for a double: it reads as zero
    }
    t.kind = TokenKind::real;
    t.d = d;
    value_done();
    return {};
}

Result<void> TextReader::read_string(std::string* out) {
    if (out) out->clear();
    ++pos_;  // the opening quote
    auto read_hex4 = [&](std::uint32_t& cp) -> Result<void> {
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return eof_error("EOF while parsing a string");
            int h = hex_digit_value(static_cast<unsigned char>(text_[pos_]));
            if (h < 0) return syntax_error("invalid escape", pos_);
            cp = cp * 16 + static_cast<std::uint32_t>(h);
            ++pos_;
        }
        return {};
    };
    for (;;) {
        const std::size_t run = pos_;
        while (pos_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        std::string_view chunk = text_.substr(run, pos_ - run);
        std::size_t valid = utf8_valid_prefix(chunk);
        if (valid != chunk.size()) return syntax_error("invalid unicode code point", run + valid);
        if (out) out->append(chunk);
        if (pos_ >= text_.size()) return eof_error("EOF while parsing a string");
        const char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            return {};
        }
        if (c != '\\') {
            return syntax_error("control character (\\u0000-\\u001F) found while parsing a string",
                                pos_);
        }
        ++pos_;
        if (pos_ >= text_.size()) return eof_error("EOF while parsing a string");
        const char e = text_[pos_++];
        switch (e) {
            case '"':
                if (out) *out += '"';
                break;
            case '\\':
                if (out) *out += '\\';
                break;
            case '/':
                if (out) *out += '/';
                break;
            case 'b':
                if (out) *out += '\b';
                break;
            case 'f':
                if (out) *out += '\f';
                break;
            case 'n':
                if (out) *out += '\n';
                break;
            case 'r':
                if (out) *out += '\r';
                break;
            case 't':
                if (out) *out += '\t';
                break;
            case 'u': {
                std::uint32_t cp;
                if (auto r = read_hex4(cp); !r) return r;
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return syntax_error("lone trailing surrogate in hex escape", pos_ - 1);
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (text_.substr(pos_, 2) != "\\u") {
                        return syntax_error("lone leading surrogate in hex escape", pos_ - 1);
                    }
                    pos_ += 2;
                    std::uint32_t low;
                    if (auto r = read_hex4(low); !r) return r;
                    if (low < 0xDC00 || low > 0xDFFF) {
                        return syntax_error("lone leading surrogate in hex escape", pos_ - 1);
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) append_utf8(*out, cp);
                break;
            }
            default:
                return syntax_error("invalid escape", pos_ - 1);
        }
    }
}

// ---- reading a value ----

void ValueReader::emit(const Value& v, Token& t) {
    switch (v.type()) {
        case Value::value_t::boolean:
            t.kind = TokenKind::boolean;
            t.boolean = v.get<bool>();
            break;
        case Value::value_t::number_integer: {
            auto n = v.get<std::int64_t>();
            if (n < 0) {
                t.kind = TokenKind::negative_integer;
                t.i = n;
            } else {
                t.kind = TokenKind::unsigned_integer;
                t.u = static_cast<std::uint64_t>(n);
            }
            break;
        }
        case Value::value_t::number_unsigned:
            t.kind = TokenKind::unsigned_integer;
            t.u = v.get<std::uint64_t>();
            break;
        case Value::value_t::number_float:
            t.kind = TokenKind::real;
            t.d = v.get<double>();
            break;
        case Value::value_t::string:
            t.kind = TokenKind::string;
            t.s = v.get_ref<const std::string&>();
            break;
        case Value::value_t::array:
            t.kind = TokenKind::begin_array;
            frames_.push_back({&v, v.cbegin(), false});
            break;
        case Value::value_t::object:
            t.kind = TokenKind::begin_object;
            frames_.push_back({&v, v.cbegin(), false});
            break;
        default:
            t.kind = TokenKind::null;
            break;
    }
}

Result<void> ValueReader::next(Token& t) {
    if (!started_) {
        started_ = true;
        emit(*root_, t);
        return {};
    }
    if (frames_.empty()) return make_error("no more tokens");
    Frame& f = frames_.back();
    const bool array = f.container->is_array();
    if (f.it == f.container->cend()) {
        t.kind = array ? TokenKind::end_array : TokenKind::end_object;
        frames_.pop_back();
        return {};
    }
    if (!array && !f.key_given) {
        t.kind = TokenKind::key;
        t.s = f.it.key();
        f.key_given = true;
        return {};
    }
    const Value& v = *f.it;
    ++f.it;
    f.key_given = false;
    emit(v, t);  // may grow frames_: f is not used after this
    return {};
}

// ---- values from tokens ----

Result<Value> read_value(Reader& reader, Token& first) {
    Value root;
    std::vector<Value*> open;  // pointers stay valid: only the innermost container grows
    std::string key;
    auto place = [&](Value v) -> Value* {
        if (open.empty()) {
            root = std::move(v);
            return &root;
        }
        Value* top = open.back();
        if (top->is_array()) {
            top->push_back(std::move(v));
            return &top->back();
        }
        auto& members = top->get_ref<Value::object_t&>();
        return &members.emplace(std::move(key), std::move(v)).first->second;
    };
    Token next;
    Token* t = &first;
    for (;;) {
        switch (t->kind) {
            case TokenKind::null:
                place(Value());
                break;
            case TokenKind::boolean:
                place(Value(t->boolean));
                break;
            case TokenKind::unsigned_integer:
                place(Value(t->u));
                break;
            case TokenKind::negative_integer:
                place(Value(t->i));
                break;
            case TokenKind::real:
                place(Value(t->d));
                break;
            case TokenKind::string:
                place(Value(std::move(t->s)));
                break;
            case TokenKind::begin_array:
                open.push_back(place(Value::array()));
                break;
            case TokenKind::begin_object:
                open.push_back(place(Value::object()));
                break;
            case TokenKind::end_array:
            case TokenKind::end_object:
                open.pop_back();
                break;
            case TokenKind::key:
                if (open.back()->contains(t->s)) {
                    return reader.fail("duplicate key \"" + utf8_lossy(t->s) + "\"");
                }
                key = std::move(t->s);
                break;
        }
        if (open.empty()) return root;
        if (auto r = reader.next(next); !r) return std::move(r).take_error();
        t = &next;
    }
}

Result<void> skip_value(Reader& reader, const Token& first) {
    std::size_t depth = 0;
    Token next;
    const Token* t = &first;
    for (;;) {
        switch (t->kind) {
            case TokenKind::begin_array:
            case TokenKind::begin_object:
                ++depth;
                break;
            case TokenKind::end_array:
            case TokenKind::end_object:
                --depth;
                break;
            default:
                break;
        }
        if (depth == 0) return {};
        if (auto r = reader.next(next); !r) return r;
        t = &next;
    }
}

namespace {

// Error texts travel to logs and to the page: a described string keeps this many bytes,
// then "…", so that a huge value costs no more than a small one to describe.
constexpr std::size_t kDescribedStringMax = 64;

// A string as Rust's Debug formatting shows it, which serde's messages use; cut short past
// kDescribedStringMax bytes (never inside a character).
std::string debug_quoted(std::string_view s) {
    bool cut = s.size() > kDescribedStringMax;
    if (cut) {
        std::size_t end = kDescribedStringMax;
        while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
        s = s.substr(0, end);
    }
    std::string out = "\"";
    for (unsigned char c : utf8_lossy(s)) {
        if (const char* e = common_escape(c)) {
            out += e;
        } else if (c == '\0') {
            out += "\\0";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (cut) out += "\xE2\x80\xA6";
    return out + "\"";
}

}  // namespace

std::string describe(const Token& t) {
    switch (t.kind) {
        case TokenKind::null:
            return "null";
        case TokenKind::boolean:
            return t.boolean ? "boolean `true`" : "boolean `false`";
        case TokenKind::unsigned_integer:
            return "integer `" + std::to_string(t.u) + "`";
        case TokenKind::negative_integer:
            return "integer `" + std::to_string(t.i) + "`";
        case TokenKind::real:
            if (std::isnan(t.d)) return "floating point `NaN`";
            if (std::isinf(t.d)) return t.d < 0 ? "floating point `-inf`" : "floating point `inf`";
            return "floating point `" + number_text(t.d) + "`";
        case TokenKind::string:
            return "string " + debug_quoted(t.s);
        case TokenKind::begin_array:
            return "sequence";
        case TokenKind::begin_object:
            return "map";
        case TokenKind::key:
            return "map key";
        case TokenKind::end_array:
        case TokenKind::end_object:
            break;
    }
    return "end of a container";
}

Result<Value> parse(std::string_view text, ReadOptions options) {
    TextReader reader(text, options);
    Token first;
    if (auto r = reader.next(first); !r) return std::move(r).take_error();
    auto value = read_value(reader, first);
    if (!value) return value;
    if (auto r = reader.finish(); !r) return std::move(r).take_error();
    return value;
}

CompactValue::CompactValue(const Value& value) : text_(to_compact(value)) {}

Value CompactValue::value() const {
    // The text was written from a value, so it reads: however deep that value was, as the
    // reader does not recurse.
    auto read = parse(text_, {.max_depth = std::numeric_limits<std::size_t>::max()});
    return read ? std::move(read).value() : Value();
}

bool strictly_equal(const Value& a, const Value& b) {
    using T = Value::value_t;
    auto is_int = [](const Value& v) {
        return v.type() == T::number_integer || v.type() == T::number_unsigned;
    };
    std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
    while (!pending.empty()) {
        auto [x, y] = pending.back();
        pending.pop_back();
        if (is_int(*x) && is_int(*y)) {
            // Compare across signedness without converting a negative to unsigned.
            const bool xneg = x->type() == T::number_integer && x->get<std::int64_t>() < 0;
            const bool yneg = y->type() == T::number_integer && y->get<std::int64_t>() < 0;
            if (xneg != yneg) return false;
            if (xneg ? x->get<std::int64_t>() != y->get<std::int64_t>()
                     : x->get<std::uint64_t>() != y->get<std::uint64_t>()) {
                return false;
            }
            continue;
        }
        if (x->type() != y->type()) return false;
        if (x->is_array() || x->is_object()) {
            if (x->size() != y->size()) return false;
            for (auto i = x->cbegin(), j = y->cbegin(); i != x->cend(); ++i, ++j) {
                if (x->is_object() && i.key() != j.key()) return false;
                pending.emplace_back(&*i, &*j);
            }
            continue;
        }
        if (*x != *y) return false;
    }
    return true;
}

const Value* member(const Value& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::string_view> string_member(const Value& value, std::string_view key) {
    const Value* m = member(value, key);
    if (!m || !m->is_string()) return std::nullopt;
    return std::string_view(m->get_ref<const std::string&>());
}

std::optional<bool> bool_member(const Value& value, std::string_view key) {
    const Value* m = member(value, key);
    if (!m || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

std::optional<double> number_member(const Value& value, std::string_view key) {
    const Value* m = member(value, key);
    if (!m || !m->is_number()) return std::nullopt;
    return m->get<double>();
}

}  // namespace ombrel::json
