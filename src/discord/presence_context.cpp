#include "discord/presence_context.h"

#include "ombrel/common/text.h"

namespace ombrel::discord {

void log_discord(const PresenceContext& context, std::string_view message) {
    store::log_app(context.log_ring, "discord: " + std::string(message));
}

std::string peer_text(std::string_view text) {
    return sanitize_for_log(text);
}

const json::Value* json_member(const json::Value& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> json_string_member(const json::Value& value, const char* key) {
    const json::Value* member = json_member(value, key);
    if (!member || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

}  // namespace ombrel::discord
