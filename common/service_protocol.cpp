#include "ombrel/common/service_protocol.h"

namespace ombrel::service {
namespace {

// A port written as a plain integer: the reader keeps such numbers as integers and turns
// fractions, exponents and "-0" into floats.
bool read_port(const json::Value& request, std::uint16_t& port) {
    auto it = request.find("socks_port");
    if (it == request.end() || !it->is_number_integer()) return false;
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return false;
    auto v = it->get<std::uint64_t>();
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
        if (out.size() == limit) break;
        out.push_back(e.is_string() ? e.get<std::string>() : std::string());
    }
    return out;
}

}  // namespace

json::Value start_request(const StartParams& params) {
    return json::Value::object({
        {"cmd", kCmdStart},
        {"direct_apps", params.direct_apps},
        {"direct_domains", params.direct_domains},
        {"kill_switch", params.kill_switch},
        {"socks_port", static_cast<std::uint64_t>(params.socks_port)},
    });
}

Result<StartParams> read_start_request(const json::Value& request) {
    StartParams params;
    if (!request.is_object() || !read_port(request, params.socks_port))
        return make_error(std::string(kErrBadPort));
    params.direct_domains = first_texts(request, "direct_domains", kDirectDomainsRead);
    params.direct_apps = first_texts(request, "direct_apps", kDirectAppsRead);
    auto ks = request.find("kill_switch");
    params.kill_switch = ks != request.end() && ks->is_boolean() && ks->get<bool>();
    return params;
}

json::Value read_request(std::string_view line) {
    // The reader's default depth limit is the protocol's: 127 levels pass, 128 do not.
    auto parsed = json::parse(line);
    return parsed ? std::move(parsed).value() : json::Value();
}

std::string request_command(const json::Value& request) {
    if (!request.is_object()) return {};
    auto it = request.find("cmd");
    if (it == request.end() || !it->is_string()) return {};
    return it->get<std::string>();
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

json::Value status_reply(bool kill_switch, bool running, std::uint16_t socks_port) {
    return {{"kill_switch", kill_switch},
            {"ok", true},
            {"running", running},
            {"socks_port", socks_port}};
}

}  // namespace ombrel::service
