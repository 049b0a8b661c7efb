/*
 * Converts the store's records to and from JSON, driven by one field list per record. Each
 * fields() overload calls a visitor with each field's name, member and default flag in declared
 * order. field_infos caches those flags per record type. TextOut and ValueOut walk the list to
 * write text or a json::Value, and In walks it to read. Reading starts at read_record, which takes
 * the first token and lets In::get choose, by the token's kind, between an object keyed by name
 * and a positional array.
 */
#include "store/records.h"

#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>

#include "ombrel/common/json_stream.h"

namespace ombrel::store {
namespace {

using json::Token;
using json::TokenKind;

// Each record lists its fields once, in declared order: name, member, and whether a missing
// field takes the record's default (its value in a default-constructed record). The writers
// and the reader below are driven by these lists.

template <class R, class T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

// The order here sets both the array form and the order of written keys. Reads by position in
// get_field depend on it matching field_infos, so reordering changes both forms.
template <class R, class F>
requires Is<R, ConnProxy>
void fields(R& r, F&& f) {
    f("name", r.name, false);
    f("flags", r.flags, false);
    f("server", r.server, false);
    f("bypass", r.bypass, false);
    f("auto_config_url", r.auto_config_url, false);
}

template <class R, class F>
requires Is<R, ProxyBackup>
void fields(R& r, F&& f) {
    f("enable", r.enable, false);
    f("server", r.server, false);
    f("bypass", r.bypass, false);
    f("auto_config_url", r.auto_config_url, false);
    // Only connections has a default here. In object form the optional server, bypass and
    // auto_config_url may be missing but enable must appear; in array form all four leading fields
    // must be given.
    f("connections", r.connections, true);
}

template <class R, class F>
requires Is<R, Settings>
void fields(R& r, F&& f) {
    // Every Settings field is marked as defaulted, so an empty object "{}" or an empty array "[]"
    // reads as default_settings().
    f("lang", r.lang, true);
    f("mode", r.mode, true);
    f("kill_switch", r.kill_switch, true);
    f("auto_connect", r.auto_connect, true);
    f("autostart", r.autostart, true);
    f("close_to_tray", r.close_to_tray, true);
    f("auto_failover", r.auto_failover, true);
    f("notifications", r.notifications, true);
    f("discord_rpc", r.discord_rpc, true);
    f("route_proxy", r.route_proxy, true);
    f("route_direct", r.route_direct, true);
    f("expiry_notice_day", r.expiry_notice_day, true);
    f("favorites", r.favorites, true);
    f("last_server", r.last_server, true);
    f("socks_port", r.socks_port, true);
    f("http_port", r.http_port, true);
    f("proxy_backup", r.proxy_backup, true);
}

template <class R, class F>
requires Is<R, Server>
void fields(R& r, F&& f) {
    f("id", r.id, false);
    f("remark", r.remark, false);
    f("name", r.name, false);
    f("country", r.country, false);
    f("exit_country", r.exit_country, false);
    f("lte", r.lte, false);
    f("protocol", r.protocol, false);
    f("outbound", r.outbound, false);
}

template <class R, class F>
requires Is<R, SubInfo>
void fields(R& r, F&& f) {
    f("title", r.title, false);
    f("upload", r.upload, false);
    f("download", r.download, false);
    f("total", r.total, false);
    f("expire", r.expire, false);
    f("announce", r.announce, false);
    f("support_url", r.support_url, false);
    f("web_page_url", r.web_page_url, false);
    f("update_interval_h", r.update_interval_h, false);
    f("updated_at", r.updated_at, false);
}

template <class R, class F>
requires Is<R, Subscription>
void fields(R& r, F&& f) {
    f("url", r.url, false);
    f("info", r.info, false);
    f("servers", r.servers, false);
    f("panel_rules", r.panel_rules, false);
    f("dns", r.dns, false);
}

template <class R, class F>
requires Is<R, ExitInfo>
void fields(R& r, F&& f) {
    f("ip", r.ip, false);
    f("country_code", r.country_code, false);
    f("city", r.city, false);
    f("lat", r.lat, false);
    f("lon", r.lon, false);
}

// The record's name in error texts ("struct Server"); only records have one.
template <class R>
inline constexpr const char* record_name = nullptr;
template <>
inline constexpr const char* record_name<ConnProxy> = "ConnProxy";
template <>
inline constexpr const char* record_name<ProxyBackup> = "ProxyBackup";
template <>
inline constexpr const char* record_name<Settings> = "Settings";
template <>
inline constexpr const char* record_name<Server> = "Server";
template <>
inline constexpr const char* record_name<SubInfo> = "SubInfo";
template <>
inline constexpr const char* record_name<Subscription> = "Subscription";
template <>
inline constexpr const char* record_name<ExitInfo> = "ExitInfo";

// A type counts as a record only if it has a record_name specialization, so the Record-constrained
// overloads never match strings, vectors or optionals.
template <class R>
concept Record = record_name<R>
!= nullptr;

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

struct FieldInfo {
    const char* name;
    bool has_default;
    bool optional;
};

template <Record R>
const std::vector<FieldInfo>& field_infos() {
    // Built once per record type on first use, by running fields() on a default instance. Each
    // entry's index is the field's position, which get_object and get_array both rely on.
    static const std::vector<FieldInfo> infos = [] {
        std::vector<FieldInfo> v;
        R sample{};
        fields(sample, [&](const char* name, auto& member, bool has_default) {
            // The optional flag comes from the member's type: a std::optional member may be left
            // out of an object even when has_default is false.
            v.push_back({name, has_default, is_optional<std::remove_cvref_t<decltype(member)>>});
        });
        return v;
    }();
    return infos;
}

// ---- writing ----

class TextOut {
  public:
    explicit TextOut(json::Writer& w) : w_(w) {}

    void put(const std::string& s) { w_.string(s); }
    void put(bool b) { w_.boolean(b); }
    void put(std::uint16_t n) { w_.unsigned_integer(n); }
    void put(std::uint32_t n) { w_.unsigned_integer(n); }
    void put(std::uint64_t n) { w_.unsigned_integer(n); }
    void put(std::int64_t n) { w_.integer(n); }
    void put(double d) { w_.real(d); }
    void put(const json::Value& v) { w_.value(v); }
    void put(const json::CompactValue& v) { w_.value(v); }
    template <class T>
    void put(const std::optional<T>& o) {
        // An empty optional is written as null, so its key still appears in the output.
        if (o) {
            put(*o);
        } else {
            w_.null();
        }
    }
    template <class T>
    void put(const std::vector<T>& list) {
        w_.begin_array();
        for (const auto& e : list) put(e);
        w_.end_array();
    }
    template <Record R>
    void put(const R& r) {
        w_.begin_object();
        // Every field is written, so each record's object carries all of its keys in declared
        // order.
        fields(r, [&](const char* name, const auto& member, bool) {
            w_.key(name);
            put(member);
        });
        w_.end_object();
    }

  private:
    json::Writer& w_;
};

class ValueOut {
  public:
    json::Value make(const std::string& s) { return s; }
    json::Value make(bool b) { return b; }
    json::Value make(std::uint16_t n) { return n; }
    json::Value make(std::uint32_t n) { return n; }
    json::Value make(std::uint64_t n) { return n; }
    json::Value make(std::int64_t n) { return n; }
    // NaN and infinity become null because JSON has no number for them; TextOut's put(double)
    // passes the value to the writer's real() instead.
    json::Value make(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(); }
    json::Value make(const json::Value& v) { return v; }
    template <class T>
    json::Value make(const std::optional<T>& o) {
        return o ? make(*o) : json::Value();
    }
    template <class T>
    json::Value make(const std::vector<T>& list) {
        json::Value out = json::Value::array();
        for (const auto& e : list) out.push_back(make(e));
        return out;
    }
    template <Record R>
    json::Value make(const R& r) {
        json::Value out = json::Value::object();
        fields(r, [&](const char* name, const auto& member, bool) { out[name] = make(member); });
        return out;
    }
};

template <Record R>
std::string to_text(const R& r, json::Writer::Style style) {
    std::string out;
    // The writer appends into out; the style picks pretty output for settings.json or compact
    // output for a stored subscription.
    json::Writer w(out, style);
    TextOut(w).put(r);
    return out;
}

// ---- reading ----

template <class T>
constexpr const char* integer_name() {
    // Only the four integer widths the records use have a name, and that name ends the error text,
    // as in "expected u16".
    if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

// Reads a record field by field from a token source; each get() starts at the value's first
// token, already read.
class In {
  public:
    explicit In(json::Reader& r) : r_(r) {}

    Result<void> get(Token& t, std::string& out) {
        if (t.kind != TokenKind::string) return invalid_type(t, "a string");
        out = std::move(t.s);
        return {};
    }
    Result<void> get(Token& t, bool& out) {
        if (t.kind != TokenKind::boolean) return invalid_type(t, "a boolean");
        out = t.boolean;
        return {};
    }
    template <std::integral T>
    Result<void> get(Token& t, T& out) {
        constexpr const char* name = integer_name<T>();
        if (t.kind == TokenKind::unsigned_integer) {
            // The range is checked before the cast. For a u16 field, 70000 fails with "invalid
            // value: integer `70000`, expected u16" instead of wrapping to 4464.
            if (t.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return invalid_value(t, name);
            }
            out = static_cast<T>(t.u);
            return {};
        }
        if (t.kind == TokenKind::negative_integer) {
            // Any negative number is out of range for an unsigned field. For the signed i64 field
            // the lower bound is the type's own minimum, so every negative token fits.
            if (std::is_unsigned_v<T> ||
                t.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                return invalid_value(t, name);
            }
            out = static_cast<T>(t.i);
            return {};
        }
        return invalid_type(t, name);
    }
    Result<void> get(Token& t, double& out) {
        switch (t.kind) {
            // Integer tokens are accepted for f64 fields and converted, so a latitude written as
            // 48 reads as 48.0.
            case TokenKind::unsigned_integer:
                out = static_cast<double>(t.u);
                return {};
            case TokenKind::negative_integer:
                out = static_cast<double>(t.i);
                return {};
            case TokenKind::real:
                out = t.d;
                return {};
            default:
                return invalid_type(t, "f64");
        }
    }
    Result<void> get(Token& t, json::Value& out) {
        // Reads the whole nested value, consuming its tokens from the same reader, so the caller
        // resumes right after it.
        auto v = json::read_value(r_, t);
        if (!v) return std::move(v).take_error();
        out = std::move(v).value();
        return {};
    }
    Result<void> get(Token& t, json::CompactValue& out) {
        auto v = json::read_value(r_, t);
        if (!v) return std::move(v).take_error();
        // The value is parsed as a full json::Value first and then converted to the compact form.
        out = json::CompactValue(*v);
        return {};
    }
    template <class T>
    Result<void> get(Token& t, std::optional<T>& out) {
        // A JSON null leaves the field empty. Any other token must parse as the inner type, and if
        // it fails, out keeps its earlier value because parsing goes into a local.
        if (t.kind == TokenKind::null) {
            out.reset();
            return {};
        }
        T v{};
        if (auto r = get(t, v); !r) return r;
        out = std::move(v);
        return {};
    }
    template <class T>
    Result<void> get(Token& t, std::vector<T>& out) {
        if (t.kind != TokenKind::begin_array) return invalid_type(t, "a sequence");
        // Earlier contents are dropped, so the list holds exactly the array's elements. Each
        // element token is read here and handed to get.
        out.clear();
        for (Token e;;) {
            if (auto r = r_.next(e); !r) return r;
            if (e.kind == TokenKind::end_array) return {};
            T v{};
            if (auto r = get(e, v); !r) return r;
            out.push_back(std::move(v));
        }
    }
    template <Record R>
    Result<void> get(Token& t, R& out) {
        // The record is reset to its defaults before reading, which is what lets fields missing
        // from the input keep their default values.
        out = R{};
        if (t.kind == TokenKind::begin_object) return get_object(out);
        if (t.kind == TokenKind::begin_array) return get_array(out);
        return invalid_type(t, std::string("struct ") + record_name<R>);
    }

  private:
    Error invalid_type(const Token& t, std::string_view expected) const {
        return r_.fail("invalid type: " + json::describe(t) + ", expected " +
                       std::string(expected));
    }
    Error invalid_value(const Token& t, std::string_view expected) const {
        return r_.fail("invalid value: " + json::describe(t) + ", expected " +
                       std::string(expected));
    }

    template <Record R>
    Result<void> get_field(R& rec, std::size_t index, Token& t) {
        Result<void> result;
        std::size_t i = 0;
        fields(rec, [&](const char*, auto& member, bool) {
            // Visits every field to reach the one whose position equals index, matching
            // field_infos' order; all other members are left untouched.
            if (i++ == index) result = get(t, member);
        });
        return result;
    }

    template <Record R>
    Result<void> get_object(R& rec) {
        const auto& infos = field_infos<R>();
        std::vector<bool> seen(infos.size());
        for (Token key, value;;) {
            if (auto r = r_.next(key); !r) return r;
            if (key.kind == TokenKind::end_object) break;
            std::size_t index = 0;
            while (index < infos.size() && key.s != infos[index].name) ++index;
            // A repeated key is rejected before its value is read; for example, two "lang" keys
            // give "duplicate field `lang`".
            if (index < infos.size() && seen[index]) {
                return r_.fail(std::string("duplicate field `") + infos[index].name + "`");
            }
            if (auto r = r_.next(value); !r) return r;
            if (index == infos.size()) {
                // Not a field: skipped, but it must still be well-formed.
                if (auto r = json::skip_value(r_, value); !r) return r;
                continue;
            }
            seen[index] = true;
            if (auto r = get_field(rec, index, value); !r) return r;
        }
        // After the closing brace, a field that was not seen is an error only when it has neither
        // a default nor an optional type. For example, a Server object without "id" fails with
        // "missing field `id`".
        for (std::size_t i = 0; i < infos.size(); ++i) {
            if (!seen[i] && !infos[i].has_default && !infos[i].optional) {
                return r_.fail(std::string("missing field `") + infos[i].name + "`");
            }
        }
        return {};
    }

    template <Record R>
    Result<void> get_array(R& rec) {
        const auto& infos = field_infos<R>();
        std::size_t count = 0;
        Token t;
        for (;;) {
            if (auto r = r_.next(t); !r) return r;
            // The loop stops at the closing bracket or once every field has a value; in the second
            // case, t already holds the first surplus element.
            if (t.kind == TokenKind::end_array || count == infos.size()) break;
            if (auto r = get_field(rec, count, t); !r) return r;
            ++count;
        }
        if (t.kind != TokenKind::end_array) {
            // More elements than fields: count them for the message.
            while (t.kind != TokenKind::end_array) {
                if (auto r = json::skip_value(r_, t); !r) return r;
                ++count;
                if (auto r = r_.next(t); !r) return r;
            }
            return r_.fail("invalid length " + std::to_string(count) +
                           ", expected fewer elements in array");
        }
        // Trailing fields may be left out only when they have a default; being optional is not
        // enough here. Three elements for ProxyBackup stop at auto_config_url and give "invalid
        // length 3, expected struct ProxyBackup with 5 elements", while four pass because
        // connections has a default.
        for (std::size_t i = count; i < infos.size(); ++i) {
            if (!infos[i].has_default) {
                return r_.fail("invalid length " + std::to_string(count) + ", expected struct " +
                               record_name<R> + " with " + std::to_string(infos.size()) +
                               " elements");
            }
        }
        return {};
    }

    json::Reader& r_;
};

// Nesting deeper than this in a text is an error; the record itself is the first level.
constexpr std::size_t kMaxTextDepth = 127;

template <Record R>
Result<R> read_record(json::Reader& reader) {
    Token first;
    // The first token is read here so that In::get can choose object, array or type error from its
    // kind. Both the text reader and the value reader use this path.
    if (auto r = reader.next(first); !r) return std::move(r).take_error();
    R rec{};
    if (auto r = In(reader).get(first, rec); !r) return std::move(r).take_error();
    return rec;
}

template <Record R>
Result<R> from_text(std::string_view text) {
    // The reader is created with the 127-level nesting limit, so text nested deeper fails while it
    // is being read.
    json::TextReader reader(text, {.max_depth = kMaxTextDepth});
    auto rec = read_record<R>(reader);
    if (!rec) return rec;
    // Once the record has been read, the reader's finish step is checked as well, and its error
    // replaces the record.
    if (auto r = reader.finish(); !r) return std::move(r).take_error();
    return rec;
}

}  // namespace

Settings default_settings() {
    return Settings{};
}

std::string settings_to_pretty_json(const Settings& settings) {
    return to_text(settings, json::Writer::Style::pretty);
}

Result<Settings> settings_from_json(std::string_view text) {
    return from_text<Settings>(text);
}

json::Value settings_to_value(const Settings& settings) {
    return ValueOut().make(settings);
}

Result<Settings> settings_from_value(const json::Value& value) {
    json::ValueReader reader(value);
    // Reads from an in-memory value through the same record logic as text, but without the finish
    // step that from_text adds.
    return read_record<Settings>(reader);
}

std::string subscription_to_json(const Subscription& subscription) {
    return to_text(subscription, json::Writer::Style::compact);
}

Result<Subscription> subscription_from_json(std::string_view text) {
    return from_text<Subscription>(text);
}

json::Value exit_info_to_value(const std::optional<ExitInfo>& info) {
    // An empty optional becomes JSON null; a present one becomes an object whose non-finite
    // coordinates are null.
    return ValueOut().make(info);
}

json::Value sub_info_to_value(const SubInfo& info) {
    return ValueOut().make(info);
}

}  // namespace ombrel::store
