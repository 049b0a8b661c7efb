#include "ombrel/common/service_protocol.h"

namespace ombrel {

json::Value read_request(std::string_view line) {
    // The reader's default depth limit is the protocol's: 127 levels pass, 128 do not.
    auto parsed = json::parse(line);
    return parsed ? std::move(parsed).value() : json::Value();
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

json::Value status_reply(bool kill_switch, bool running, std::uint16_t socks_port) {
    return {{"kill_switch", kill_switch},
            {"ok", true},
            {"running", running},
            {"socks_port", socks_port}};
}

}  // namespace ombrel
