/*
 * Prefixes the presence's application log lines with "discord: " and passes peer text through
 * sanitize_for_log.
 */
#include "discord/presence_context.h"

#include "ombrel/common/text.h"

namespace ombrel::discord {

void log_discord(const PresenceContext& context, std::string_view message) {
    store::log_app(context.log_ring, "discord: " + std::string(message));
}

std::string peer_text(std::string_view text) {
    return sanitize_for_log(text);
}

}  // namespace ombrel::discord
