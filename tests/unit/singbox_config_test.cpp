#include "singbox_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/sandbox.h"

namespace ombrel::service {
namespace {

std::string golden(const std::string& name) {
    std::ifstream in(test::fixtures_dir() / "sing-box" / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST(SingBoxConfig, MatchesTheGoldenDocuments) {
    struct Case {
        const char* file;
        std::uint16_t port;
        std::vector<std::string> domains, apps;
    } cases[] = {
        // The private-address rule stands twice when no program goes direct.
        {"no-direct.json", 17808, {}, {}},
        {"direct-domains.json", 1024, {"example.com", "mail.example.org"}, {}},
        {"direct-apps.json", 65535, {}, {"C:\\Apps\\x.exe", "D:\\My Tools (x86)\\a+b.exe"}},
        {"direct-both.json", 17808, {"example.com"}, {"C:\\Program Files\\Ombrel\\ombrel.exe"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::to_compact(build_singbox_config(c.port, c.domains, c.apps)), golden(c.file))
            << c.file;
    }
}

TEST(SingBoxConfig, ProcessPatternsEscapeExactlyTheRegexMetacharacters) {
    struct Case {
        std::string path, pattern;
    } cases[] = {
        {"C:\\Apps\\x.exe", "(?i)^C:\\\\Apps\\\\x\\.exe$"},
        {"\\.+*?()|[]{}^$", "(?i)^\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$$"},
        {"C:/a-b c#d:e/f.exe", "(?i)^C:/a-b c#d:e/f\\.exe$"},  // "-", " ", "#", ":" stay
        {"C:\\Программы\\x.exe", "(?i)^C:\\\\Программы\\\\x\\.exe$"},
        {"plain", "(?i)^plain$"},
    };
    for (const auto& c : cases) EXPECT_EQ(process_path_pattern(c.path), c.pattern) << c.path;
}

}  // namespace
}  // namespace ombrel::service
