/*
 * Runs the updater against a loopback HTTPS update feed whose signed releases the tests script,
 * checking both what a check decides and what an installation does. Each run builds a fresh
 * updater from a config that trusts the test authority and the feed's signing key, with the
 * running version "0.2.11". The exit hooks only record their calls, so a successful install leaves
 * the test process running. A check has to find an update before a download is tried, and a
 * download has to arrive whole and verify before anything is started. The "installer-ran" file in
 * the sandbox shows whether the installer was launched and with which arguments.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ombrel/common/base64.h"
#include "ombrel/common/json.h"
#include "support/asio_run.h"
#include "support/update_feed.h"
#include "update/updater.h"

namespace ombrel::update {
namespace {

using namespace std::chrono_literals;
using test::ScriptedResponse;

// The path of the package on the feed's server; it is checked as the target of the last request.
constexpr const char* kPackagePath = test::UpdateFeed::kPackagePath;

// The feed and the package behind one loopback HTTPS server of a test authority; each test
// sets what the feed offers and how the package is served.
class UpdaterTest : public testing::Test {
  protected:
    // Declared first because updates is built from it.
    test::Sandbox sandbox;
    test::UpdateFeed updates{sandbox};
    const test::MinisignTool& signer = updates.signer();

    std::string package() const { return updates.package(); }

    void offer(const std::string& version, const std::string& signature,
               ScriptedResponse response) {
        updates.offer(version, "What is new", signature, std::move(response));
    }

    struct Outcome {
        // Starts as an error, so a run that stops before checking reads as not checked.
        Result<std::optional<Update>> checked = make_error("not checked");
        Result<void> installed;
        // One entry per progress callback: the chunk size and the reported total.
        std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
        bool download_ended = false;
        int hooks = 0;
        std::optional<int> exit_code;
    };

    UpdaterConfig config(const std::string& public_key_file) {
        UpdaterConfig c;
        c.endpoints = {updates.url(test::UpdateFeed::kFeedPath)};
        c.pubkey = base64_encode(public_key_file);
        // Offers are compared with this version, and it appears in the updater's user-agent.
        c.current_version = "0.2.11";
        c.ca_pem = updates.pki().ca_pem;
        c.download_dir = sandbox.path();
        // One second, so the stalled download fails quickly.
        c.stall_timeout = 1s;
        c.installer_args = {"/D=/opt/Ombrel Client"};
        return c;
    }

    Outcome run(UpdaterConfig c) {
        Outcome out;
        // The hooks only record their calls, so a successful install does not end the test
        // process.
        c.before_exit = [&out] { ++out.hooks; };
        c.end_program = [&out](int code) { out.exit_code = code; };
        auto updater = UpdaterBuilder(std::move(c)).build();
        EXPECT_TRUE(updater) << updater.error();
        if (!updater) return out;
        out.checked = test::run_coroutine(updater->check());
        // A failed check or one that found no newer release stops the run before any download.
        if (!out.checked || !*out.checked) return out;
        out.installed = test::run_coroutine((*out.checked)->download_and_install(
            [&out](std::size_t chunk, std::optional<std::uint64_t> total) {
                out.chunks.emplace_back(chunk, total);
            },
            [&out] { out.download_ended = true; }));
        return out;
    }

    Outcome run() { return run(config(signer.public_key_file())); }
    bool installer_ran() const { return sandbox.read("installer-ran").has_value(); }
};

TEST_F(UpdaterTest, NoUpdateWhenTheFeedOffersNothingLater) {
    // A version equal to the running one, an older one, and a pre-release of the running version
    // all count as not later.
    for (const char* version : {"0.2.11", "0.2.10", "0.2.11-rc.1"}) {
        SCOPED_TRACE(version);
        offer(version, signer.sign(package(), std::string("version:") + version), {});
        auto out = run();
        ASSERT_TRUE(out.checked) << out.checked.error();
        EXPECT_FALSE(*out.checked);
    }
    const auto requests = updates.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].header("user-agent"), "Ombrel-Updater/0.2.11");
}

TEST_F(UpdaterTest, ANewerSignedReleaseIsDownloadedVerifiedAndStarted) {
    const std::string body = package();
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        // Removes the marker so that the second pass's wait sees only its own installer run.
        std::remove((sandbox / "installer-ran").string().c_str());
        offer("0.2.12", signer.sign(body, "timestamp:1 version:0.2.12", legacy),
              {200, {}, body});
        auto out = run();
        ASSERT_TRUE(out.checked) << out.checked.error();
        ASSERT_TRUE(*out.checked);
        EXPECT_EQ((*out.checked)->record().version, "0.2.12");
        EXPECT_EQ((*out.checked)->record().notes, "What is new");
        ASSERT_TRUE(out.installed) << out.installed.error();
        EXPECT_EQ(out.hooks, 1);
        EXPECT_EQ(out.exit_code, 0);
        EXPECT_TRUE(out.download_ended);
        std::size_t got = 0;
        for (const auto& [chunk, total] : out.chunks) {
            got += chunk;
            EXPECT_EQ(total, body.size());
        }
        // The chunks add up to the whole package, and each callback reports the full size as its
        // total.
        EXPECT_EQ(got, body.size());
        // The installation folder goes unquoted: installers read "/D=" to the end of the line.
        EXPECT_TRUE(test::wait_for(
            [&] { return sandbox.read("installer-ran") == "/P /R /D=/opt/Ombrel Client"; }));
    }
    const auto requests = updates.requests();
    EXPECT_EQ(requests.back().target, kPackagePath);
    EXPECT_EQ(requests.back().header("accept"), "application/octet-stream");
    EXPECT_EQ(requests.back().header("user-agent"), "Ombrel-Updater/0.2.11");
}

TEST_F(UpdaterTest, NothingIsStartedUnlessTheDownloadArrivesWholeAndVerifies) {
    const std::string body = package();
    const std::string good = signer.sign(body, "version:0.2.12");
    test::MinisignTool stranger(sandbox, "stranger");
    std::string tampered = body;
    // Changing the last byte makes the package fail verification against the good signature.
    tampered.back() = ' ';
    struct Case {
        const char* what;
        std::string signature;
        ScriptedResponse response;
        std::string error;  // empty: only its beginning is checked
        std::string error_start;
    } cases[] = {
        {"bad signature", good, {200, {}, tampered}, "signature verification failed", ""},
        {"another key", stranger.sign(body, "version:0.2.12"), {200, {}, body},
         "the signature was made with another key", ""},
        {"an older package passed off as the release", signer.sign(body, "version:0.2.10"),
         {200, {}, body}, "the signature does not name the release 0.2.12", ""},
        {"not a signature", "junk", {200, {}, body}, "invalid signature", ""},
        {"status 404", good, {404, {}, "gone"}, "Download request failed with status: 404 Not Found",
         ""},
        {"truncated", good,
         {200, {{"Content-Length", std::to_string(body.size() + 100)}}, body, 0ms, false, 0ms,
          true},
         "", "update download failed: "},
        {"stalled", good, {200, {}, body, 0ms, false, 0ms, false, 10}, "",
         "update download failed: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        offer("0.2.12", c.signature, c.response);
        auto out = run();
        ASSERT_TRUE(out.checked) << out.checked.error();
        ASSERT_TRUE(*out.checked);
        ASSERT_FALSE(out.installed);
        if (!c.error.empty())
            EXPECT_EQ(out.installed.error(), c.error);
        else
            EXPECT_TRUE(out.installed.error().starts_with(c.error_start)) << out.installed.error();
        EXPECT_EQ(out.hooks, 0);
        EXPECT_FALSE(out.exit_code);
    }
    // None of the failing cases launched the installer.
    EXPECT_FALSE(installer_ran());
}

TEST_F(UpdaterTest, ALargerPackageThanTheCapIsNotDownloaded) {
    const std::string body = package();
    offer("0.2.12", signer.sign(body, "version:0.2.12"), {200, {}, body});
    auto c = config(signer.public_key_file());
    // A cap one byte below the package size is enough to refuse the download.
    c.max_package = body.size() - 1;
    auto out = run(std::move(c));
    ASSERT_FALSE(out.installed);
    EXPECT_TRUE(out.installed.error().starts_with("update download failed: ")) << out.installed.error();
    EXPECT_FALSE(installer_ran());
}

TEST_F(UpdaterTest, ARecordThatIsNotLaterIsNeverInstalled) {
    const std::string body = package();
    offer("0.2.12", signer.sign(body, "version:0.2.12"), {200, {}, body});
    // The running version moved past the offer between the check and the installation.
    auto c = config(signer.public_key_file());
    auto updater = UpdaterBuilder(c).build();
    ASSERT_TRUE(updater);
    auto checked = test::run_coroutine(updater->check());
    ASSERT_TRUE(checked && *checked);
    // Reuses the checked record with a config whose running version already equals the offer.
    Update stale((*checked)->record(), [&] {
        auto newer = std::make_shared<UpdaterConfig>(c);
        newer->current_version = "0.2.12";
        return std::shared_ptr<const UpdaterConfig>(newer);
    }());
    const auto before = updates.requests().size();
    auto installed = test::run_coroutine(stale.download_and_install({}, {}));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "the release 0.2.12 is not later than the running version 0.2.12");
    // The refusal comes before any request; the feed saw no new request.
    EXPECT_EQ(updates.requests().size(), before);
}

TEST_F(UpdaterTest, FeedFailuresCarryTheirCause) {
    // A non-string version makes the feed invalid, and the error names the field.
    updates.set_feed("{\"version\": 3}");
    auto out = run();
    ASSERT_FALSE(out.checked);
    EXPECT_EQ(out.checked.error(), "invalid update feed: no text \"version\"");

    auto c = config(signer.public_key_file());
    c.endpoints = {updates.url("/missing.json")};
    out = run(c);
    ASSERT_FALSE(out.checked);
    EXPECT_EQ(out.checked.error(), "update feed answered with status: 404 Not Found");

    // A certificate of another authority is refused.
    c = config(signer.public_key_file());
    // With an empty CA the test authority is not trusted, so the feed cannot be reached.
    c.ca_pem = "";
    out = run(c);
    ASSERT_FALSE(out.checked);
    EXPECT_TRUE(out.checked.error().starts_with("update feed unreachable: ")) << out.checked.error();
}

}  // namespace
}  // namespace ombrel::update
