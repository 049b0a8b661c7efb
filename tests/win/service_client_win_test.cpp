#include <gtest/gtest.h>

#include "ombrel/platform/pipe.h"
#include "support/fake_service.h"
#include "support/service_process.h"
#include "support/service_sandbox.h"
#include "svc/service_client.h"

namespace ombrel::svc {
namespace {

// This test process is no LocalSystem process, so a pipe it serves is never taken for the
// service's, and the request is never sent.
TEST(ServiceClientWin, AServerThatIsNotLocalSystemIsRefused) {
    test::FakeService impostor(
        [](const std::string&, int) { return test::FakeService::Answer{"{\"ok\":true}\n"}; });
    EXPECT_EQ(service_hello().error(), "service_untrusted");
    EXPECT_EQ(start_service_blocking({}, std::nullopt).session.error(), "service_untrusted");
    ASSERT_TRUE(impostor.wait_for_event("end 2"));
    EXPECT_EQ(impostor.events(),
              (std::vector<std::string>{"accept 1", "end 1", "accept 2", "end 2"}));
}

// The service serves at most 64 connections at once. At that limit it ends the one that has
// waited longest on its client (none of them owns the tunnel) to make room, so connections
// held open without a word cannot keep the next client out.
TEST(ServiceClientWin, TheRealServiceAtItsConnectionLimitMakesRoomForTheNextClient) {
    test::ServiceSandbox box(test::ServiceSandbox::Base::program_files);
    ServiceAccess access = service_access();
    // Every process under Wine runs as the same ordinary user (see above).
    access.is_service = [](const platform::PipeStream&) { return true; };
    test::ServiceProcess service;
    service.start();
    ASSERT_TRUE(test::wait_for([&] { return service_hello(access).ok(); }));

    const json::Value hello = json::Value::object({{"cmd", "hello"}});
    std::vector<ServiceConnection> held;
    for (int i = 0; i < 64; ++i) {
        auto connection = connect_pipe(access);
        ASSERT_TRUE(connection.ok()) << i << ": " << connection.error();
        // Answered, so the service has taken it on.
        auto reply = pipe_exchange(*connection, hello, access.hello_limit);
        ASSERT_TRUE(reply.ok()) << i << ": " << reply.error();
        held.push_back(std::move(*connection));
    }
    auto status = service_status(access);
    EXPECT_TRUE(status.ok()) << status.error();
    // The first connection waited longest, and was ended to make room.
    EXPECT_FALSE(pipe_exchange(held.front(), hello, access.hello_limit).ok());
    EXPECT_TRUE(pipe_exchange(held.back(), hello, access.hello_limit).ok());
}

}  // namespace
}  // namespace ombrel::svc
