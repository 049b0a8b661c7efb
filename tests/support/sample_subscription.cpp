/*
 * Builds the same subscription on every call and takes only url from the caller. The title and
 * remark hold raw UTF-8 bytes, and the JSON literals are parsed and dereferenced at once, so each
 * must stay valid JSON.
 */
#include "support/sample_subscription.h"

#include "ombrel/common/json.h"

namespace ombrel::test {

store::Subscription sample_subscription(std::string url) {
    store::Subscription sub;
    sub.url = std::move(url);
    sub.info.title = "\xD0\x9C\xD0\xBE\xD0\xB9 VPN";
    sub.info.total = 1u << 30;
    sub.info.expire = 1700000000;
    sub.info.update_interval_h = 12;
    sub.info.updated_at = 1699990000;
    store::Server server;
    server.id = "0123456789ab";
    server.remark = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA Berlin";
    server.name = "Berlin";
    server.country = "DE";
    server.protocol = "REALITY";
    server.outbound = json::CompactValue(*json::parse(R"({"tag":"proxy","protocol":"vless","settings":{}})"));
    sub.servers = {server};
    sub.panel_rules = {*json::parse(R"({"outboundTag":"direct","domain":["geosite:private"]})")};
    sub.dns = *json::parse(R"({"servers":["1.1.1.1"]})");
    return sub;
}

}  // namespace ombrel::test
