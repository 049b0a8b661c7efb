#pragma once
// The service's pipe server and its sessions, run in the test process on a pipe of the
// test's own, with the fake sing-box as the tunnel; and the exact replies they give.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "ombrel/common/service_protocol.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/pipe.h"
#include "pipe_server.h"
#include "pipe_session.h"
#include "support/async.h"
#include "support/service_sandbox.h"

namespace ombrel::service::test_pipe {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline const std::string kHello = "{\"ok\":true,\"version\":\"0.1.2\"}";
inline const std::string kUnknown = "{\"error\":\"unknown command\",\"ok\":false}";
inline const std::string kBadPort = "{\"error\":\"bad port\",\"ok\":false}";
inline const std::string kOk = "{\"ok\":true}";

inline std::string status_text(bool kill_switch, bool running, int port) {
    return json::to_compact(status_reply(kill_switch, running, static_cast<std::uint16_t>(port)));
}

inline std::string start_line(int port, bool kill_switch = false, const std::string& more = "") {
    return "{\"cmd\":\"start\",\"socks_port\":" + std::to_string(port) +
           ",\"kill_switch\":" + (kill_switch ? "true" : "false") + more + "}\n";
}

class ServicePipeTest : public ::testing::Test {
  protected:
    explicit ServicePipeTest(SessionLimits limits = {})
        : context(std::make_shared<ServiceContext>(tunnel, io.executor(), pool.get_executor(),
                                                   app_file_exists, limits)) {
        auto strand = asio::make_strand(io.io());
        server_strand = strand;
        server = asio::co_spawn(strand, pipe_server(context, name),
                                asio::bind_cancellation_slot(stop_server.slot(), asio::use_future));
    }

    ~ServicePipeTest() override {
        release_adapter_check();
        asio::post(server_strand, [this] { stop_server.emit(asio::cancellation_type::terminal); });
        EXPECT_EQ(server.wait_for(10s), std::future_status::ready);
        // Each session ends once its client is gone (a test's clients end with its body);
        // the I/O threads run until then, so that no pipe I/O is under way when they stop
        // and the runtime goes. Under Wine a test program once hung for good there, its
        // runtime's end waiting for the completion of an operation that never came.
        EXPECT_TRUE(test::wait_for([this] { return context.use_count() == 1; }))
            << "sessions or their jobs still hold the service context";
        pool.stop();
        pool.join();
        tunnel->close();
    }

    test::LineClient connect() { return test::LineClient(io.executor(), name); }

    TunnelHooks hooks() {
        return TunnelHooks{
            [this] {
                if (hold_adapter_check) {
                    std::unique_lock lock(gate_mutex);
                    in_adapter_check = true;
                    gate.wait(lock, [&] { return !hold_adapter_check; });
                }
                return box.singbox_up();
            },
            [this]() -> Result<WfpEngine> {
                ++armed;
                return WfpEngine(test::CountedLift(&lifted));
            },
            [](std::chrono::milliseconds) { std::this_thread::sleep_for(20ms); },
        };
    }

    void release_adapter_check() {
        {
            std::lock_guard lock(gate_mutex);
            hold_adapter_check = false;
        }
        gate.notify_all();
    }

    test::ServiceSandbox box;
    std::string name = "\\\\.\\pipe\\ombrel-svc-test-" + std::to_string(std::random_device{}());

    std::mutex gate_mutex;
    std::condition_variable gate;
    bool hold_adapter_check = false;  // with gate_mutex
    std::atomic<bool> in_adapter_check{false};
    std::atomic<int> armed{0}, lifted{0};

    std::shared_ptr<Tunnel> tunnel = std::make_shared<Tunnel>(hooks());
    test::IoThreads io{3};
    // After the I/O threads: its jobs left at the end hold sessions, which go through their
    // own executor when dropped, so the pool must go first.
    asio::thread_pool pool{2};
    std::shared_ptr<ServiceContext> context;
    asio::cancellation_signal stop_server;
    asio::any_io_executor server_strand;
    std::future<void> server;
};

}  // namespace ombrel::service::test_pipe
