// The service program's command words on Linux, through the real program: the foreground
// mode and the service-manager stand-in both stop on SIGINT and SIGTERM; "install" and
// "uninstall" work against the stand-in's recorded registrations.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "ombrel/common/service_protocol.h"
#include "ombrel/platform/files.h"
#include "support/async.h"
#include "support/service_sandbox.h"

namespace ombrel::service {
namespace {

namespace fs = std::filesystem;

// Each case gets a fresh sandbox and program, started with its command word and then stopped by
// its signal.
TEST(ServiceProgram, ForegroundAndServiceRunsEndCleanlyOnSigintAndSigterm) {
    struct Case {
        const char* word;
        int signal;
    } cases[] = {{"console", SIGINT}, {"console", SIGTERM}, {"run", SIGINT}, {"run", SIGTERM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + std::to_string(c.signal));
        test::ServiceSandbox box;
        auto service = test::start_service_program({c.word});
        {
            test::IoThreads io(1);
            test::LineClient client(io.executor(), std::string(kPipeName));
            // A hello reply shows the service is listening before the signal is sent. The inner
            // scope ends the client and its I/O thread before the kill.
            EXPECT_EQ(client.ask("{\"cmd\":\"hello\"}\n"), "{\"ok\":true,\"version\":\"0.1.2\"}");
        }
        ASSERT_EQ(::kill(static_cast<pid_t>(service.pid()), c.signal), 0);
        // An exit code of 0 and both log lines show that the signal led to an orderly stop, not a
        // kill.
        EXPECT_EQ(test::exit_code(service), 0u);
        EXPECT_TRUE(box.logged("service 0.1.2 started"));
        EXPECT_TRUE(box.logged("service stopped"));
    }
}

TEST(ServiceProgram, InstallThenUninstallThroughTheProgram) {
    test::ServiceSandbox box;
    test::ScopedEnv scm_dir{"OMBREL_SCM_DIR", (box.sandbox() / "scm").string()};
    const fs::path download = box.sandbox() / "download";
    fs::create_directories(download);
    fs::copy_file(test::service_exe(), download / "ombrel-svc");
    fs::copy_file(test::fakes_dir() / "fake_sing_box", download / "sing-box");
    auto records = [&] {
        auto text = platform::read_file(box.sandbox() / "scm" / "services.json");
        return text ? nlohmann::json::parse(*text) : nlohmann::json::object();
    };

    // Run from the download copy, install must copy the program into the install folder and record
    // the service with state 4.
    auto install = test::start_service_program({"install"}, download / "ombrel-svc");
    ASSERT_EQ(test::exit_code(install), 0u);
    EXPECT_TRUE(fs::exists(box.install_dir() / "ombrel-svc"));
    EXPECT_EQ(records()["OmbrelService"]["state"], 4);
    EXPECT_TRUE(box.logged("installed 0.1.2"));

    auto uninstall = test::start_service_program({"uninstall"}, download / "ombrel-svc");
    ASSERT_EQ(test::exit_code(uninstall), 0u);
    EXPECT_FALSE(records().contains("OmbrelService"));
    // Uninstall removes the record and also the install folder's parent.
    EXPECT_FALSE(fs::exists(box.install_dir().parent_path()));
}

}  // namespace
}  // namespace ombrel::service
