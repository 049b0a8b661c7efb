#include <gtest/gtest.h>

#include "support/fake_service.h"
#include "svc/service_client.h"

namespace ombrel {
namespace {

// This test process is no LocalSystem process, so a pipe it serves is never taken for the
// service's, and the request is never sent.
TEST(ServiceClientWin, AServerThatIsNotLocalSystemIsRefused) {
    test::FakeService impostor(
        [](const std::string&, int) { return test::FakeService::Answer{"{\"ok\":true}\n"}; });
    EXPECT_EQ(service_hello().error(), "service_untrusted");
    EXPECT_EQ(start_service_blocking({}, std::nullopt).error(), "service_untrusted");
    ASSERT_TRUE(impostor.wait_for_event("end 2"));
    EXPECT_EQ(impostor.events(),
              (std::vector<std::string>{"accept 1", "end 1", "accept 2", "end 2"}));
}

}  // namespace
}  // namespace ombrel
