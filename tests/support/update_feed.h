#pragma once
// Host only: an update feed and its package behind one loopback HTTPS server of a test
// authority, signed with a minisign key made for the test. Each test sets what the feed
// offers and how the package is served; any other path gets a 404.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/common/json.h"
#include "support/loopback_tls.h"
#include "support/minisign_tool.h"
#include "support/sandbox.h"

namespace ombrel::test {

class UpdateFeed {
  public:
    static constexpr const char* kFeedPath = "/app/windows/latest.json";
    static constexpr const char* kPackagePath = "/download/ombrel-setup.exe";

    // The keys and certificates go into the sandbox, which must outlive the feed.
    explicit UpdateFeed(const Sandbox& sandbox);

    const TestPki& pki() const { return pki_; }
    const MinisignTool& signer() const { return signer_; }
    // "https://localhost:{port}{path}"
    std::string url(std::string_view path) const { return server_.url(path); }
    std::vector<ReceivedRequest> requests() const { return server_.requests(); }

    // A package that writes its one argument (the installer's parameter line) to the file
    // "installer-ran" of the sandbox.
    std::string package() const;

    // The feed offers the version with these notes (a text or null) and signature, and the
    // package is served as given.
    void offer(const std::string& version, const json::Value& notes, const std::string& signature,
               ScriptedResponse package);
    // The feed's body as it is.
    void set_feed(std::string body);
    void serve_package(ScriptedResponse response);

  private:
    const Sandbox& sandbox_;
    TestPki pki_;
    MinisignTool signer_;
    mutable std::mutex mutex_;
    std::string feed_;
    ScriptedResponse package_;
    LoopbackTlsServer server_;  // last: stopped before what it serves goes
};

}  // namespace ombrel::test
