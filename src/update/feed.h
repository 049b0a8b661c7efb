#pragma once
// The update feed: one JSON object at the feed's address that describes the newest release.
//
//   {"version": "0.2.12",              the release's semantic version
//    "notes": "What is new" or null,    optional
//    "pub_date": "2025-01-31T12:00:00Z", optional, shown nowhere
//    "url": "https://...",              the installer package; "https" only
//    "signature": "untrusted comment: ...\n...\ntrusted comment: ...\n...\n"}
//
// The signature is the whole minisign signature file of the package. Its trusted comment,
// which the key vouches for, must name the release as one of its blank-separated fields,
// "version:0.2.12": the feed itself is not signed, so this is what keeps a feed from passing
// an older signed package off as a newer release. Other keys are ignored.

#include <optional>
#include <string>
#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel::update {

// A release as the feed describes it.
struct UpdateRecord {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string url;
    std::string signature;
};

// Reads a feed document. Errors: "invalid update feed: {what}".
Result<UpdateRecord> parse_feed(std::string_view document);

// Whether the release is later than the running version (both valid versions; otherwise
// false, so that nothing unreadable is ever offered).
bool is_newer_release(std::string_view release, std::string_view running);

// Whether a trusted comment names the release: a field "version:{release}" among its fields
// separated by blanks or tabs.
bool trusted_comment_names(std::string_view trusted_comment, std::string_view release);

}  // namespace ombrel::update
