// The service manager facility against the real SCM (Wine's under the test run).
#include <gtest/gtest.h>

#include <random>

#include "ombrel/platform/service_manager.h"

namespace ombrel::platform {
namespace {

TEST(ServiceManagerWin, RegistersQueriesUpdatesAndDeletesAService) {
    auto& scm = system_service_manager();
    auto manager = scm.open_manager(scm_access::kConnect | scm_access::kCreateService);
    ASSERT_TRUE(manager) << manager.error();
    std::string name = "OmbrelTest" + std::to_string(std::random_device{}());
    ServiceConfig config{name,
                         "Ombrel test",
                         scm_values::kOwnProcess,
                         3 /* demand start */,
                         scm_values::kErrorNormal,
                         "\"C:\\no such\\program.exe\" run"};
    auto service = scm.create_service(*manager, config,
                                      scm_access::kChangeConfig | scm_access::kQueryStatus |
                                          scm_access::kStop | scm_access::kRemove);
    ASSERT_TRUE(service) << service.error();
    EXPECT_EQ(scm.query_state(*service).value_or(0), scm_values::kStateStopped);
    EXPECT_TRUE(scm.set_description(*service, "a test service"));
    EXPECT_TRUE(scm.set_failure_actions(*service, {86400, {{scm_values::kActionRestart, 3000}}}));
    config.display_name = "Ombrel test, updated";
    EXPECT_TRUE(scm.change_config(*service, config));
    // Stopping a service that does not run fails, with the fixed text.
    auto stop = scm.control_stop(*service);
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error(), "IO error in winapi call");
    EXPECT_TRUE(scm.remove(*service));
    scm.close(*service);
    EXPECT_FALSE(scm.open_service(*manager, name, scm_access::kQueryStatus));
    scm.close(*manager);
}

TEST(ServiceManagerWin, DispatcherRefusesAProgramTheScmDidNotStart) {
    bool ran = false;
    auto r = run_service_dispatcher("OmbrelService", [&](ServiceControl&) { ran = true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "IO error in winapi call");
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ombrel::platform
