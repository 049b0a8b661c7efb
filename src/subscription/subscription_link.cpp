#include "subscription/subscription_link.h"

#include "ombrel/common/text.h"
#include "url/url.h"

namespace ombrel::subscription {

std::string normalize_subscription_link(std::string_view link) {
    std::string_view base = trim_white_space(link);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    constexpr std::string_view kJson = "/json";
    if (base.size() >= kJson.size() && base.substr(base.size() - kJson.size()) == kJson) {
        base.remove_suffix(kJson.size());
    }
    return std::string(base);
}

Result<std::string> check_subscription_link(std::string_view link) {
    // Every failure reads the same: the page knows this one text.
    std::string base = normalize_subscription_link(link);
    if (base.size() > kMaxSubscriptionLinkBytes) return make_error("invalid_url");
    auto url = url::parse_url(base);
    if (!url.ok() || url->scheme != "https" || url->host.text.empty() ||
        url->pathname().size() < 2) {
        return make_error("invalid_url");
    }
    return base;
}

}  // namespace ombrel::subscription
