// The service program under Wine's service manager, for real: installed into a temporary
// program-files folder, started by the service manager, answering on its pipe, removed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ombrel/shared/service_files.h"
#include "ombrel/common/service_protocol.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/service_manager.h"
#include "support/async.h"
#include "support/program_files.h"
#include "support/service_sandbox.h"

namespace ombrel::service {
namespace {

namespace fs = std::filesystem;
namespace access = platform::scm_access;

bool registered() {
    auto& scm = platform::system_service_manager();
    auto manager = scm.open_manager(access::kConnect);
    if (!manager) return false;
    auto service = scm.open_service(*manager, "OmbrelService", access::kQueryStatus);
    if (service) scm.close(*service);
    scm.close(*manager);
    return service.ok();
}

// Whatever a failed test leaves behind in the prefix's service manager goes at the end.
struct RemoveServiceAtEnd {
    ~RemoveServiceAtEnd() {
        auto& scm = platform::system_service_manager();
        auto manager = scm.open_manager(access::kConnect);
        if (!manager) return;
        auto service = scm.open_service(*manager, "OmbrelService",
                                        access::kStop | access::kQueryStatus | access::kRemove);
        if (service) {
            (void)scm.control_stop(*service);
            test::wait_for([&] {
                return scm.query_state(*service).value_or(1) == platform::scm_values::kStateStopped;
            });
            (void)scm.remove(*service);
            scm.close(*service);
        }
        scm.close(*manager);
    }
};

TEST(ServiceProgramWin, InstallFolderIsTheKnownFolderNotTheEnvironment) {
    test::Sandbox box;
    test::ScopedProgramFiles known(box.path());
    test::ScopedEnv env("ProgramFiles", platform::path_to_utf8(box / "elsewhere"));
    EXPECT_EQ(service_install_dir(), box.path() / "Ombrel" / "Service");
}

TEST(ServiceProgramWin, RunOutsideTheServiceManagerFails) {
    test::ServiceSandbox box;
    auto service = test::start_service_program({"run"});
    EXPECT_EQ(test::exit_code(service), 1u);
    EXPECT_TRUE(box.logged("error: IO error in winapi call"));
}

TEST(ServiceProgramWin, InstallStartsTheServiceItsPipeAnswersUninstallRemovesIt) {
    ASSERT_FALSE(registered()) << "the prefix holds an OmbrelService from elsewhere";
    test::Sandbox box;
    test::ScopedProgramFiles program_files(box / "Program Files");
    RemoveServiceAtEnd cleanup;
    fs::create_directories(box / "Program Files");
    const fs::path download = box / "download";
    fs::create_directories(download);
    fs::copy_file(test::service_exe(), download / "ombrel-svc.exe");
    fs::copy_file(test::fakes_dir() / "fake_sing_box.exe", download / "sing-box.exe");
    const fs::path installed = box / "Program Files" / "Ombrel" / "Service";

    auto install = test::start_service_program({"install"}, download / "ombrel-svc.exe");
    ASSERT_EQ(test::exit_code(install, std::chrono::seconds(60)), 0u);
    EXPECT_TRUE(registered());
    EXPECT_TRUE(fs::exists(installed / "ombrel-svc.exe"));
    EXPECT_TRUE(fs::exists(installed / "sing-box.exe"));
    {
        test::IoThreads io(1);
        test::LineClient client(io.executor(), std::string(kPipeName));
        EXPECT_EQ(client.ask("{\"cmd\":\"hello\"}\n"), "{\"ok\":true,\"version\":\"0.1.2\"}");
    }
    auto log = box.read("Program Files/Ombrel/Service/service.log").value_or("");
    EXPECT_NE(log.find(" installed 0.1.2\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" service 0.1.2 started\n"), std::string::npos) << log;

    auto uninstall = test::start_service_program({"uninstall"}, download / "ombrel-svc.exe");
    ASSERT_EQ(test::exit_code(uninstall, std::chrono::seconds(60)), 0u);
    EXPECT_FALSE(registered());
    EXPECT_FALSE(fs::exists(box / "Program Files" / "Ombrel"));
}

}  // namespace
}  // namespace ombrel::service
