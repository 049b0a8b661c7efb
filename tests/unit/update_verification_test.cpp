#include <gtest/gtest.h>

#include <string>

#include "ombrel/common/base64.h"
#include "support/sandbox.h"
#include "update/feed.h"
#include "update/minisign.h"
#include "update/updater.h"

namespace ombrel::update {
namespace {

std::string fixture(const std::string& name) {
    auto text = [&] {
        std::FILE* in = std::fopen((test::fixtures_dir() / "minisign" / name).string().c_str(), "rb");
        std::string out;
        if (!in) return out;
        char buffer[512];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) out.append(buffer, n);
        std::fclose(in);
        return out;
    }();
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

Result<void> verify(const std::string& key_file, const std::string& signature_file,
                    const std::string& bytes) {
    auto key = parse_public_key(key_file);
    if (!key) return std::move(key).take_error();
    auto signature = parse_signature(signature_file);
    if (!signature) return std::move(signature).take_error();
    return verify_signature(*key, *signature, bytes);
}

// Made once with the minisign command line: a key, a second key, and the package signed by
// the first both prehashed (the tool's default) and in the legacy form.
TEST(Minisign, VerifiesBothFormsAndNamesEachFailure) {
    const std::string key = fixture("key.pub"), other = fixture("other.pub");
    const std::string package = fixture("package.bin");
    for (const char* name : {"prehashed.minisig", "legacy.minisig"}) {
        SCOPED_TRACE(name);
        const std::string signature = fixture(name);
        EXPECT_TRUE(verify(key, signature, package));
        auto parsed = parse_signature(signature);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->prehashed, std::string(name) == "prehashed.minisig");
        EXPECT_EQ(parsed->trusted_comment, "version:1.2.3");

        // Windows line ends change nothing that is signed.
        std::string crlf;
        for (char c : signature) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        EXPECT_TRUE(verify(key, crlf, package));

        std::string altered = package;
        altered[0] ^= 1;
        EXPECT_EQ(verify(key, signature, altered).error(), "signature verification failed");
        EXPECT_EQ(verify(key, signature, package.substr(0, package.size() - 1)).error(),
                  "signature verification failed");
        EXPECT_EQ(verify(other, signature, package).error(),
                  "the signature was made with another key");

        std::string comment = signature;
        comment.replace(comment.find("version:1.2.3"), 13, "version:9.9.9");
        EXPECT_EQ(verify(key, comment, package).error(), "the trusted comment was changed");
    }
}

TEST(Minisign, MalformedFilesAreRefused) {
    const std::string key = fixture("key.pub"), signature = fixture("prehashed.minisig");
    const auto lines = test::split_lines(signature);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(parse_public_key("").error(), "invalid public key");
    EXPECT_EQ(parse_public_key(test::split_lines(key)[1]).error(), "invalid public key");
    EXPECT_EQ(parse_public_key("untrusted comment: x\nRWQ=\n").error(), "invalid public key");
    const std::string cases[] = {
        "",
        lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n",           // no global signature
        lines[0] + "\n" + lines[1] + "\n" + "comment: x\n" + lines[3],  // not a trusted comment
        lines[0] + "\n" + lines[1].substr(0, 40) + "\n" + lines[2] + "\n" + lines[3],
        lines[0] + "\n" + "!!" + lines[1].substr(2) + "\n" + lines[2] + "\n" + lines[3],
    };
    for (const auto& text : cases) EXPECT_EQ(parse_signature(text).error(), "invalid signature") << text;
}

TEST(UpdateFeed, ReadsTheReleaseAndRefusesWhatCannotBeInstalled) {
    auto good = parse_feed(
        R"({"version":"0.2.12","notes":"Fixes","pub_date":"2026-01-01T00:00:00Z",)"
        R"("url":"https://example.com/ombrel-setup.exe","signature":"sig","extra":1})");
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->version, "0.2.12");
    EXPECT_EQ(good->notes, "Fixes");
    EXPECT_EQ(good->url, "https://example.com/ombrel-setup.exe");
    auto no_notes =
        parse_feed(R"({"version":"1.0.0","notes":null,"url":"https://e.com/p","signature":"s"})");
    ASSERT_TRUE(no_notes);
    EXPECT_FALSE(no_notes->notes);

    struct Case {
        const char* document;
        const char* error;
    } cases[] = {
        {"[]", "invalid update feed: not an object"},
        {R"({"url":"https://e.com/p","signature":"s"})", "invalid update feed: no text \"version\""},
        {R"({"version":"v1","url":"https://e.com/p","signature":"s"})",
         "invalid update feed: \"version\" is no version"},
        {R"({"version":"1.0.0","url":"http://e.com/p","signature":"s"})",
         "invalid update feed: the package's address must use https"},
        {R"({"version":"1.0.0","url":"https://e.com/p"})",
         "invalid update feed: no text \"signature\""},
        {R"({"version":"1.0.0","url":"https://e.com/p","signature":"s","notes":3})",
         "invalid update feed: \"notes\" is no text"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_feed(c.document).error(), c.error) << c.document;
    EXPECT_TRUE(parse_feed("{").error().starts_with("invalid update feed: "));
}

TEST(UpdateFeed, OnlyALaterReleaseNamedByTheSignatureCounts) {
    EXPECT_TRUE(is_newer_release("0.2.12", "0.2.11"));
    EXPECT_TRUE(is_newer_release("0.3.0-rc.1", "0.2.11"));
    EXPECT_FALSE(is_newer_release("0.2.11", "0.2.11"));
    EXPECT_FALSE(is_newer_release("0.2.11+rebuild", "0.2.11"));
    EXPECT_FALSE(is_newer_release("0.2.10", "0.2.11"));
    EXPECT_FALSE(is_newer_release("0.2.11-rc.1", "0.2.11"));
    EXPECT_FALSE(is_newer_release("junk", "0.2.11"));

    EXPECT_TRUE(trusted_comment_names("version:0.2.12", "0.2.12"));
    EXPECT_TRUE(trusted_comment_names("timestamp:1 file:setup.exe\tversion:0.2.12", "0.2.12"));
    EXPECT_FALSE(trusted_comment_names("version:0.2.12", "0.2.1"));
    EXPECT_FALSE(trusted_comment_names("version:0.2.123", "0.2.12"));
    EXPECT_FALSE(trusted_comment_names("xversion:0.2.12", "0.2.12"));
    EXPECT_FALSE(trusted_comment_names("", "0.2.12"));
}

TEST(Updater, InstallerLineAndContentLength) {
    UpdaterConfig config;
    config.installer_args = {"/D=C:\\Program Files\\Ombrel", "two words"};
    EXPECT_EQ(installer_parameters(config), "/P /R /D=C:\\Program Files\\Ombrel \"two words\"");
    config.install_mode = "quiet";
    config.installer_args.clear();
    EXPECT_EQ(installer_parameters(config), "");

    EXPECT_EQ(content_length_total("123"), 123u);
    EXPECT_EQ(content_length_total("+5"), 5u);
    EXPECT_EQ(content_length_total("0"), 0u);
    for (const char* bad : {"", "+", "-1", "1.5", "12a", " 1", "99999999999999999999"})
        EXPECT_FALSE(content_length_total(bad)) << bad;
}

TEST(Updater, BuilderRefusesAnInsecureEndpointOrABadKey) {
    const std::string key = fixture("key.pub");
    auto build = [&](std::vector<std::string> endpoints, std::string pubkey) {
        UpdaterConfig seed;
        seed.pubkey = std::move(pubkey);
        seed.current_version = "0.2.11";
        return UpdaterBuilder(seed).endpoints(std::move(endpoints)).build();
    };
    EXPECT_TRUE(build({"https://example.com/app/windows/latest.json"}, base64_encode(key)));
    EXPECT_EQ(build({"http://example.com/latest.json"}, base64_encode(key)).error(), kInsecureEndpoint);
    EXPECT_EQ(build({"ftp://example.com/latest.json"}, base64_encode(key)).error(), kInsecureEndpoint);
    EXPECT_EQ(build({}, base64_encode(key)).error(), "no update endpoint");
    EXPECT_EQ(build({"https://example.com/"}, "not base64!").error(), "invalid public key");
}

}  // namespace
}  // namespace ombrel::update
