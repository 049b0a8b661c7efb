#include "support/update_feed.h"

#include <utility>

namespace ombrel::test {

UpdateFeed::UpdateFeed(const Sandbox& sandbox)
    : sandbox_(sandbox),
      pki_(TestPki::make(sandbox)),
      signer_(sandbox, "signer"),
      server_(pki_, [this](const ReceivedRequest& request) {
          std::lock_guard lock(mutex_);
          if (request.target == kFeedPath) return ScriptedResponse{200, {}, feed_};
          if (request.target == kPackagePath) return package_;
          return ScriptedResponse{404, {}, "no"};
      }) {}

std::string UpdateFeed::package() const {
    return "#!/bin/sh\nprintf '%s' \"$1\" > '" + (sandbox_ / "installer-ran").string() + "'\n";
}

void UpdateFeed::offer(const std::string& version, const json::Value& notes,
                       const std::string& signature, ScriptedResponse package) {
    json::Value document{{"version", version},
                         {"notes", notes},
                         {"url", url(kPackagePath)},
                         {"signature", signature}};
    std::lock_guard lock(mutex_);
    feed_ = json::to_compact(document);
    package_ = std::move(package);
}

void UpdateFeed::set_feed(std::string body) {
    std::lock_guard lock(mutex_);
    feed_ = std::move(body);
}

void UpdateFeed::serve_package(ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    package_ = std::move(response);
}

}  // namespace ombrel::test
