// The program folder that scripts/package lays out, run under Wine: each of its programs
// starts from it (no library is missing), and the client finds the core's folder and the
// service program where the folder keeps them, while the core programs are not there yet.
#include <gtest/gtest.h>
#include <windows.h>

#include <utility>

#include "ombrel/platform/os_error.h"
#include "ombrel/platform/paths.h"
#include "subscription/storage.h"
#include "support/client_process.h"
#include "support/program_files.h"
#include "support/sample_subscription.h"
#include "support/service_sandbox.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

fs::path package_dir() {
    return platform::path_from_utf8(OMBREL_PACKAGE_DIR);
}

const std::string kMissingFile = platform::os_error_text(ERROR_FILE_NOT_FOUND);

class PackagedFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        // A folder made before the last build would hold other programs than the ones built.
        const std::pair<fs::path, fs::path> programs[] = {
            {package_dir() / "ombrel.exe", platform::path_from_utf8(OMBREL_CLIENT_EXE)},
            {package_dir() / "service" / "ombrel-svc.exe", platform::path_from_utf8(OMBREL_SERVICE_EXE)}};
        for (const auto& [packaged, built] : programs) {
            std::error_code ec;
            auto made = fs::last_write_time(packaged, ec);
            ASSERT_FALSE(ec) << packaged << " is missing: make the folder with scripts/package";
            ASSERT_GE(made, fs::last_write_time(built))
                << packaged << " is older than the build: run scripts/package again";
        }
    }

    test::Sandbox box_;
};

TEST_F(PackagedFolder, TheServiceProgramStartsFromIt) {
    test::ScopedProgramFiles program_files(box_ / "program-files");
    fs::create_directories(box_ / "program-files" / "Ombrel" / "Service");
    // Without a command word it logs its usage and ends with 1; a missing library would end
    // it before its own code ran, with the loader's status instead.
    auto run = test::start_service_program({}, package_dir() / "service" / "ombrel-svc.exe");
    EXPECT_EQ(test::exit_code(run), 1u);
    auto log = box_.read("program-files/Ombrel/Service/service.log").value_or("");
    EXPECT_NE(log.find(" error: usage: ombrel-svc install | uninstall | run\n"), std::string::npos) << log;
}

TEST_F(PackagedFolder, TheClientFindsTheCoreFolderAndTheServiceProgramInIt) {
    const fs::path data = test::ClientSandbox::data_dir(box_.path());
    fs::create_directories(data);
    subscription::save_subscription(data, test::sample_subscription("https://127.0.0.1:9/sub"));
    test::ClientProcessOptions options;
    options.home = box_.path();
    options.program = package_dir() / "ombrel.exe";
    test::ClientProcess client(std::move(options));

    // The core's folder is there without xray.exe: the core cannot start.
    auto connect = client.call("connect", {{"serverId", "0123456789ab"}, {"group", nullptr}});
    ASSERT_TRUE(connect);
    EXPECT_FALSE(connect->ok);
    EXPECT_EQ(connect->error(), "core_start:" + kMissingFile);

    // The service program beside the client runs elevated, copies itself into the install
    // folder and stops at the sing-box.exe that is not beside it yet.
    auto install = client.call("install_service", json::Value::object(), std::chrono::seconds(90));
    ASSERT_TRUE(install);
    EXPECT_FALSE(install->ok);
    EXPECT_EQ(install->error(), "service_install:exit 1");
    EXPECT_TRUE(fs::exists(box_ / "program-files" / "Ombrel" / "Service" / "ombrel-svc.exe"));
    auto log = box_.read("program-files/Ombrel/Service/service.log").value_or("");
    EXPECT_NE(log.find(" error: copy sing-box.exe: " + kMissingFile + "\n"), std::string::npos) << log;

    // Its data went to the folder of its own.
    EXPECT_TRUE(fs::exists(data / "ombrel.log"));
}

}  // namespace
}  // namespace ombrel
