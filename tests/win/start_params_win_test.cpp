// Program paths of a "start" request against the real file system.
#include <gtest/gtest.h>

#include "ombrel/platform/paths.h"
#include "start_params.h"
#include "support/sandbox.h"

namespace ombrel::service {
namespace {

TEST(StartParamsWin, ProgramPathsNameExistingFiles) {
    test::Sandbox sandbox;
    const std::string base = platform::path_to_utf8(sandbox.path());
    ASSERT_EQ(base.substr(1, 2), ":\\") << base;  // a local drive path
    sandbox.write("app.exe", "MZ");
    sandbox.write("UPPER.EXE", "MZ");
    std::filesystem::create_directory(sandbox / "folder.exe");

    json::Value apps = {"\\\\?\\" + base + "\\app.exe", base + "\\UPPER.EXE", base + "\\folder.exe",
                        base + "\\missing.exe", base + "\\app.exe"};
    auto r = parse_start({{"cmd", "start"}, {"socks_port", 1080}, {"direct_apps", apps}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->direct_apps, (std::vector<std::string>{base + "\\UPPER.EXE", base + "\\app.exe"}));
}

}  // namespace
}  // namespace ombrel::service
