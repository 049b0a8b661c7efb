// The service program under local clients that send it far more than any request needs:
// what it holds stays bounded by what it keeps of each request, not by what it is sent.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ombrel/platform/pipe.h"
#include "pipe_session.h"
#include "support/service_process.h"
#include "support/service_sandbox.h"
#include "svc/service_client.h"

namespace ombrel::svc {
namespace {

// The peak of the process's resident memory in bytes, from /proc.
std::size_t peak_memory(std::uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A request line of an object with members "x0", "x1", ... until it is `bytes` long.
std::string object_line(std::size_t bytes) {
    std::string line = "{\"cmd\":\"hello\"";
    for (std::size_t i = 0; line.size() + 16 < bytes; ++i)
        line += ",\"x" + std::to_string(i) + "\":0";
    return line + "}\n";
}

TEST(ServiceUnderHostileClients, MemoryStaysBoundedUnderManyLargeRequests) {
    test::ServiceSandbox box;
    test::ServiceProcess service;
    service.start();
    ASSERT_TRUE(test::wait_for([] { return service_hello().ok(); }));

    // Lines just short of the longest one a session takes, each read whole and answered,
    // then a line of a megabyte with a hundred thousand members, which ends the session.
    const std::string full = object_line(service::kMaxRequestLine - 4 * 1024);
    const std::string huge = object_line(1 << 20);
    auto attack = [&] {
        boost::asio::io_context io;
        for (int round = 0; round < 3; ++round) {
            auto opened = platform::pipe_connect(io.get_executor(), kPipeName);
            if (!opened) continue;  // room is being made; the next round gets in
            auto* pipe = &*opened;
            for (int i = 0; i < 4; ++i)
                if (!pipe->write_all(full)) break;
            (void)pipe->write_all(huge);
        }
    };
    std::vector<std::jthread> clients;
    for (int i = 0; i < 64; ++i) clients.emplace_back(attack);
    clients.clear();  // joins

    // A generous bound: the service itself takes a few megabytes of it.
    const std::size_t peak = peak_memory(*service.pid());
    RecordProperty("peak_memory_bytes", std::to_string(peak));
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, 32u << 20);
    EXPECT_EQ(service_hello().value_or("no answer"), "0.1.2");
}

}  // namespace
}  // namespace ombrel::svc
