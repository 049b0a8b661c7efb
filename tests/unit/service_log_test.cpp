#include "service_log.h"

#include <gtest/gtest.h>

#include "ombrel/shared/service_files.h"
#include "ombrel/platform/clock.h"
#include "ombrel/platform/paths.h"
#include "support/program_files.h"
#include "support/sandbox.h"

namespace ombrel::service {
namespace {

class ServiceLogTest : public ::testing::Test {
  protected:
    ServiceLogTest() {
        platform::set_test_clock(
            [] { return platform::SystemTime(std::chrono::seconds(1765600000)); });
    }
    ~ServiceLogTest() override { platform::set_test_clock({}); }

    test::Sandbox sandbox;
    test::ScopedProgramFiles program_files{sandbox.path()};
    std::filesystem::path dir = sandbox / "Ombrel" / "Service";
};

TEST_F(ServiceLogTest, InstallFolderFollowsProgramFiles) {
    EXPECT_EQ(service_install_dir(), sandbox.path() / "Ombrel" / "Service");
}

TEST_F(ServiceLogTest, LinesAreUnixSecondsAndTheMessage) {
    std::filesystem::create_directories(dir);
    log_line("service 0.1.2 started");
    log_line("");
    log_line("ünïcode \"as is\"");
    EXPECT_EQ(sandbox.read("Ombrel/Service/service.log").value_or(""),
              "1765600000 service 0.1.2 started\n1765600000 \n1765600000 ünïcode \"as is\"\n");
}

TEST_F(ServiceLogTest, ClockBefore1970WritesZero) {
    std::filesystem::create_directories(dir);
    platform::set_test_clock([] { return platform::SystemTime(std::chrono::seconds(-5)); });
    log_line("early");
    EXPECT_EQ(sandbox.read("Ombrel/Service/service.log").value_or(""), "0 early\n");
}

TEST_F(ServiceLogTest, MissingFolderLosesTheLineQuietly) {
    log_line("lost");
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(ServiceLogTest, RotatesOnlyAboveTheLimit) {
    std::filesystem::create_directories(dir);
    sandbox.write("Ombrel/Service/service.old.log", "older\n");
    sandbox.write("Ombrel/Service/service.log", std::string(524288, 'x'));
    log_line("appended");  // exactly at the limit: no rotation yet
    EXPECT_EQ(sandbox.read("Ombrel/Service/service.old.log").value_or(""), "older\n");
    EXPECT_EQ(std::filesystem::file_size(dir / "service.log"), 524288u + 20u);
    log_line("fresh");
    EXPECT_EQ(sandbox.read("Ombrel/Service/service.log").value_or(""), "1765600000 fresh\n");
    EXPECT_EQ(std::filesystem::file_size(dir / "service.old.log"), 524288u + 20u);
}

}  // namespace
}  // namespace ombrel::service
