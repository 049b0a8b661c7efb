/*
 * Builds and reads the line-based JSON messages of the service protocol. Clients build start and
 * stop requests, and the helpers at the end build the replies. On the service side, read_request
 * turns each line into a reduced request that keeps only the known members, short list prefixes
 * and scalars. read_start_request then takes the start parameters from it. A line that fails to
 * read, or whose top level is no object, reduces to a null value.
 */
#include "ombrel/common/service_protocol.h"

#include <algorithm>
#include <array>

#include "ombrel/common/json_stream.h"

namespace ombrel {
namespace {

// A port written as a plain integer: the reader keeps such numbers as integers and turns
// fractions, exponents and "-0" into floats.
bool read_port(const json::Value& request, std::uint16_t& port) {
    auto it = request.find("socks_port");
    if (it == request.end() || !it->is_number_integer()) return false;
    // Negative integers such as -5 are rejected before the unsigned read.
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return false;
    auto v = it->get<std::uint64_t>();
    // Only ports 1024 to 65535 pass, so 80 and 70000 both fail.
    if (v < 1024 || v > 65535) return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

// The first `limit` elements of an array member; none when the member is missing or no
// array. A non-text element reads as the empty text.
std::vector<std::string> first_texts(const json::Value& request, const char* key,
                                     std::size_t limit) {
    std::vector<std::string> out;
    auto it = request.find(key);
    if (it == request.end() || !it->is_array()) return out;
    for (const auto& e : *it) {
        // Elements past the limit are not read, and each kept element takes a slot even if it was
        // no text.
        if (out.size() == limit) break;
        out.push_back(e.is_string() ? e.get<std::string>() : std::string());
    }
    return out;
}

// The first `limit` texts of a list that are written in at most `longest` bytes, as a JSON
// array.
json::Value first_of(const std::vector<std::string>& list, std::size_t limit, std::size_t longest) {
    json::Value out = json::Value::array();
    std::string written;
    for (const auto& text : list) {
        if (out.size() == limit) break;
        written.clear();
        // Length is measured on the quoted, escaped JSON form, so a text with quotes or control
        // characters counts longer than its bytes.
        json::append_string_literal(written, text);
        // An overlong text is dropped without using up the limit, so a later, shorter text can
        // still take its slot.
        if (written.size() <= longest) out.push_back(text);
    }
    return out;
}

}  // namespace

json::Value start_request(const StartParams& params, std::string_view tunnel) {
    json::Value request = json::Value::object({
        {"cmd", kCmdStart},
        {"direct_apps", first_of(params.direct_apps, kDirectAppsRead, kMaxDirectAppJson)},
        {"direct_domains",
         first_of(params.direct_domains, kDirectDomainsRead, kMaxDirectDomainJson)},
        {"kill_switch", params.kill_switch},
        {"socks_port", static_cast<std::uint64_t>(params.socks_port)},
    });
    // An invalid tunnel name is left out rather than rejected, so the request is still built
    // without it.
    if (valid_tunnel_name(tunnel)) request[std::string(kTunnelMember)] = std::string(tunnel);
    return request;
}

json::Value stop_request(std::string_view tunnel) {
    json::Value request = json::Value::object({{"cmd", kCmdStop}});
    if (!tunnel.empty()) request[std::string(kTunnelMember)] = std::string(tunnel);
    return request;
}

// A name is 1 to kMaxTunnelName bytes of ASCII letters, digits, '-', '.', ':' and '_'.
bool valid_tunnel_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxTunnelName) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == ':' || c == '_';
    });
}

std::optional<std::string> tunnel_member(const json::Value& message) {
    if (auto name = json::string_member(message, kTunnelMember)) return std::string(*name);
    return std::nullopt;
}

Result<StartParams> read_start_request(const json::Value& request) {
    StartParams params;
    if (!request.is_object() || !read_port(request, params.socks_port))
        return make_error(std::string(kErrBadPort));
    params.direct_domains = first_texts(request, "direct_domains", kDirectDomainsRead);
    params.direct_apps = first_texts(request, "direct_apps", kDirectAppsRead);
    auto ks = request.find("kill_switch");
    // kill_switch is on only for a boolean true; a missing member or any other type turns it off.
    params.kill_switch = ks != request.end() && ks->is_boolean() && ks->get<bool>();
    return params;
}

namespace {

using json::Token;
using json::TokenKind;

// The members a request may use, and how many list elements each keeps (0: no list).
struct Member {
    std::string_view key;
    // How many leading elements reduced_list keeps; 0 means the member is read as a single value
    // even when it is an array.
    std::size_t list_read;
};
constexpr std::array<Member, 6> kMembers{{
    {"cmd", 0},
    {"direct_apps", kDirectAppsRead},
    {"direct_domains", kDirectDomainsRead},
    {"kill_switch", 0},
    {"socks_port", 0},
    {kTunnelMember, 0},
}};

// A scalar token as a value; null for the start of an array or object.
json::Value scalar(Token& t) {
    // A string is moved out of the token, so its text must not be read from the token afterward;
    // null and every other kind give null.
    switch (t.kind) {
        case TokenKind::boolean:
            return t.boolean;
        case TokenKind::unsigned_integer:
            return t.u;
        case TokenKind::negative_integer:
            return t.i;
        case TokenKind::real:
            return t.d;
        case TokenKind::string:
            return std::move(t.s);
        default:
            return nullptr;
    }
}

bool opens(const Token& t) {
    return t.kind == TokenKind::begin_array || t.kind == TokenKind::begin_object;
}

// The value whose first token is `t`, reduced: a scalar as it is, an array or object as null
// (read past, not kept).
Result<json::Value> reduced(json::TextReader& reader, Token& t) {
    if (!opens(t)) return scalar(t);
    // The whole nested value is consumed, so the reader stands after it, as the caller's next read
    // expects.
    if (auto r = json::skip_value(reader, t); !r) return std::move(r).take_error();
    return json::Value();
}

// A list member's array: its first `keep` elements, each a text or null.
Result<json::Value> reduced_list(json::TextReader& reader, std::size_t keep) {
    json::Value list = json::Value::array();
    Token t;
    for (;;) {
        if (auto r = reader.next(t); !r) return std::move(r).take_error();
        if (t.kind == TokenKind::end_array) return list;
        auto element = reduced(reader, t);
        if (!element) return element;
        // Elements beyond keep are still read, so the syntax of the whole array is checked; a kept
        // element that is no text becomes null.
        if (list.size() < keep)
            list.push_back(element->is_string() ? std::move(*element) : nullptr);
    }
}

Result<json::Value> read_reduced(std::string_view line) {
    // The reader's default depth limit is the protocol's: 127 levels pass, 128 do not.
    json::TextReader reader(line);
    Token t;
    if (auto r = reader.next(t); !r) return std::move(r).take_error();
    // A non-object top level is read to its end and checked, then reduces to null.
    if (t.kind != TokenKind::begin_object) {
        if (auto r = json::skip_value(reader, t); !r) return std::move(r).take_error();
        if (auto r = reader.finish(); !r) return std::move(r).take_error();
        return json::Value();
    }
    json::Value request = json::Value::object();
    // One flag per known key, so a known key given twice is rejected; unknown keys may repeat
    // because they are skipped unchecked.
    std::array<bool, kMembers.size()> seen{};
    for (;;) {
        if (auto r = reader.next(t); !r) return std::move(r).take_error();
        if (t.kind == TokenKind::end_object) break;
        const Member* member = nullptr;
        for (std::size_t i = 0; i < kMembers.size(); ++i) {
            // t holds the member's key here. The loop runs over all entries, but the keys in
            // kMembers are distinct, so at most one matches.
            if (kMembers[i].key != t.s) continue;
            if (seen[i]) return make_error("duplicate key");
            seen[i] = true;
            member = &kMembers[i];
        }
        if (auto r = reader.next(t); !r) return std::move(r).take_error();
        if (!member) {
            if (auto r = json::skip_value(reader, t); !r) return std::move(r).take_error();
            continue;
        }
        // A list member takes the list path only when its value opens an array; any other value,
        // including an object, goes through reduced.
        auto value = member->list_read > 0 && t.kind == TokenKind::begin_array
                         ? reduced_list(reader, member->list_read)
                         : reduced(reader, t);
        if (!value) return value;
        request[std::string(member->key)] = std::move(*value);
    }
    // The request is returned only when finish succeeds after the closing brace.
    if (auto r = reader.finish(); !r) return std::move(r).take_error();
    return request;
}

}  // namespace

json::Value read_request(std::string_view line) {
    auto read = read_reduced(line);
    // Every read error collapses into a null value, so callers see no error text.
    return read ? std::move(read).value() : json::Value();
}

std::string request_command(const json::Value& request) {
    return std::string(json::string_member(request, "cmd").value_or(""));
}

std::string message_line(const json::Value& message) {
    return json::to_compact(message) + "\n";
}

json::Value ok_reply() {
    return {{"ok", true}};
}

json::Value error_reply(std::string_view error) {
    return {{"error", std::string(error)}, {"ok", false}};
}

json::Value hello_reply() {
    return {{"ok", true}, {"version", std::string(kServiceVersion)}};
}

json::Value status_reply(bool kill_switch, bool running, std::uint16_t socks_port,
                         std::string_view tunnel) {
    json::Value reply = {{"kill_switch", kill_switch},
                         {"ok", true},
                         {"running", running},
                         {"socks_port", socks_port}};
    // The tunnel member is written only when a name is known, so an empty name leaves it out.
    if (!tunnel.empty()) reply[std::string(kTunnelMember)] = std::string(tunnel);
    return reply;
}

json::Value named_stop_reply(bool stopped) {
    return {{"ok", true}, {"stopped", stopped}};
}

}  // namespace ombrel
