#include "update/feed.h"

#include "ombrel/common/json.h"
#include "ombrel/common/semver.h"

namespace ombrel::update {
namespace {

Error feed_error(std::string_view what) {
    return make_error("invalid update feed: " + std::string(what));
}

}  // namespace

Result<UpdateRecord> parse_feed(std::string_view document) {
    auto value = json::parse(document);
    if (!value) return feed_error(value.error());
    if (!value->is_object()) return feed_error("not an object");
    UpdateRecord record;
    for (auto [key, target] : {std::pair{"version", &record.version}, std::pair{"url", &record.url},
                               std::pair{"signature", &record.signature}}) {
        auto text = json::string_member(*value, key);
        if (!text || text->empty()) return feed_error(std::string("no text \"") + key + "\"");
        *target = std::string(*text);
    }
    if (!parse_semver(record.version)) return feed_error("\"version\" is no version");
    if (record.url.substr(0, 8) != "https://")
        return feed_error("the package's address must use https");
    for (auto [key, target] :
         {std::pair{"notes", &record.notes}, std::pair{"pub_date", &record.date}}) {
        const json::Value* member = json::member(*value, key);
        if (!member || member->is_null()) continue;
        if (!member->is_string()) return feed_error(std::string("\"") + key + "\" is no text");
        *target = member->get<std::string>();
    }
    return record;
}

bool is_newer_release(std::string_view release, std::string_view running) {
    auto a = parse_semver(release), b = parse_semver(running);
    return a && b && compare_semver(*a, *b) > 0;
}

bool trusted_comment_names(std::string_view trusted_comment, std::string_view release) {
    const std::string wanted = "version:" + std::string(release);
    std::size_t i = 0;
    while (i < trusted_comment.size()) {
        std::size_t end = trusted_comment.find_first_of(" \t", i);
        if (end == std::string_view::npos) end = trusted_comment.size();
        if (trusted_comment.substr(i, end - i) == wanted) return true;
        i = end + 1;
    }
    return false;
}

}  // namespace ombrel::update
