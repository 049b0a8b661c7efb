// What only a socket can do to the service's pipe: end its sending half and keep reading.
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "service_pipe_fixture.h"

namespace ombrel::service {
namespace {

using namespace test_pipe;
using namespace std::chrono_literals;

// Sessions that may wait on their clients far longer than the test's read: only the end of
// the stream, not that limit, can end the session in time.
class LongWaitPipeTest : public ServicePipeTest {
  protected:
    LongWaitPipeTest() : ServicePipeTest(SessionLimits{10min, 64}) {}
};

TEST_F(LongWaitPipeTest, LastLineAtAHalfCloseIsAnsweredAndEndsTheSession) {
    asio::io_context client_io;
    asio::local::stream_protocol::socket s(client_io);
    const asio::local::stream_protocol::endpoint pipe(platform::pipe_path(name));
    boost::system::error_code ec;
    ASSERT_TRUE(test::wait_for([&] {  // once it listens
        s.connect(pipe, ec);
        if (ec) s.close();
        return !ec;
    }));
    // A service that keeps the session open would hold this read; it may not wait forever.
    timeval limit{10, 0};
    ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);

    asio::write(s, asio::buffer(std::string_view("{\"cmd\":\"hello\"}")));
    ASSERT_EQ(::shutdown(s.native_handle(), SHUT_WR), 0);
    // The system call itself: Asio's own read would wait past the time limit.
    std::string received;
    char buf[256];
    ssize_t n = 0;
    while ((n = ::recv(s.native_handle(), buf, sizeof buf, 0)) > 0) received.append(buf, n);
    EXPECT_EQ(n, 0) << "no end of the stream: " << std::strerror(errno);
    EXPECT_EQ(received, kHello + "\n");
}

}  // namespace
}  // namespace ombrel::service
