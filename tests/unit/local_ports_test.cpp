#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <span>
#include <thread>

#include "core/local_ports.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/process.h"
#include "ombrel/platform/process_info.h"
#include "ombrel/platform/tcp.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

namespace ombrel::core {
namespace {

using platform::LoopbackListener;

TEST(LocalPorts, PortIsFreeOnlyWhereNothingIsBound) {
    EXPECT_FALSE(port_is_free(0));

    auto listener = LoopbackListener::open(0);
    ASSERT_TRUE(listener) << listener.error();
    std::uint16_t port = listener->port().value();
    EXPECT_FALSE(port_is_free(port));
    // The refusal is the system's: binding there by hand fails too, with its text.
    auto second = LoopbackListener::open(port);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("(os error "), std::string::npos) << second.error();

    listener = LoopbackListener::open(0).value();  // the first one closes
    // The check closes its own listener at once: a free port stays free.
    EXPECT_TRUE(port_is_free(port));
    EXPECT_TRUE(port_is_free(port));
}

TEST(LocalPorts, PickedPortsAreDistinctAndFree) {
    auto ports = pick_free_ports(3);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), 3u);
    for (auto port : ports) {
        EXPECT_NE(port, 0);
        EXPECT_TRUE(port_is_free(port)) << port;
    }
    EXPECT_TRUE(pick_free_ports(0).empty());
    EXPECT_NE(pick_free_port(), 0);
}

TEST(LocalPorts, FreePortIterKeepsEveryListenerOpen) {
    auto listeners = free_port_iter(4);
    ASSERT_EQ(listeners.size(), 4u);
    for (const auto& listener : listeners) EXPECT_FALSE(port_is_free(listener.port().value()));
}

TEST(LoopbackConnects, OnlyWhereSomethingListens) {
    std::uint16_t port;
    {
        auto listener = LoopbackListener::open(0).value();
        port = listener.port().value();
        EXPECT_TRUE(platform::loopback_connects(port, std::chrono::seconds(5)));
    }
    EXPECT_FALSE(platform::loopback_connects(port, std::chrono::seconds(5)));
}

// A core that could not bind its port leaves it to whoever holds it: the port answers, and
// only its owners tell the two apart.
TEST(ListensAloneAt, NamesTheListenersOwnProcessOnly) {
    // Wine's table of listeners names no owners (process 0): it cannot tell.
    const std::optional<bool> yes = test::under_wine() ? std::nullopt : std::optional(true);
    const std::optional<bool> no = test::under_wine() ? std::nullopt : std::optional(false);
    auto listener = LoopbackListener::open(0).value();
    const std::uint16_t port = listener.port().value();
    EXPECT_EQ(platform::listens_alone_at(platform::current_process_id(), port), yes);

    platform::ProcessOptions options;
    options.program = test::fakes_dir() / platform::exe_name("fake_child");
    options.args = {"sleep"};
    auto other = platform::Process::spawn(options);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(platform::listens_alone_at(other->pid(), port), no);
    (void)other->kill();
    (void)other->wait();

    listener = LoopbackListener::open(0).value();  // nothing listens at `port` any more
    EXPECT_EQ(platform::listens_alone_at(platform::current_process_id(), port), std::nullopt);

    // A port shared by two sockets of this process, then by another process as well, to
    // which the system hands part of the connections. Wine lets no second socket listen at
    // a port.
    if (test::under_wine()) return;
    auto session = [](boost::asio::ip::tcp::socket) -> boost::asio::awaitable<void> { co_return; };
    test::LoopbackServer first(session, 0, /*share_port=*/true);
    test::LoopbackServer second(session, first.port(), /*share_port=*/true);
    const auto self = platform::current_process_id();
    EXPECT_EQ(platform::listens_alone_at(self, first.port()), yes);
    options.args = {"listen", std::to_string(first.port())};
    auto beside = platform::Process::spawn(options);
    ASSERT_TRUE(beside) << beside.error();
    for (int i = 0; i < 1000 && platform::listens_alone_at(self, first.port()) == true; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(platform::listens_alone_at(self, first.port()), no);
    EXPECT_EQ(platform::listens_alone_at(beside->pid(), first.port()), no);
    // Among several ports, the first that another process shares: none where nothing listens
    // or only this process does.
    const std::uint16_t ports[] = {port, listener.port().value(), first.port()};
    EXPECT_EQ(platform::port_shared_with_another(self, std::span(ports, 2)), std::nullopt);
    EXPECT_EQ(platform::port_shared_with_another(self, ports), first.port());
    // Who listens at each, in one look, for this process and for the other one.
    using platform::PortListeners;
    const std::uint32_t other_pid = beside->pid();
    EXPECT_EQ(platform::port_listeners(std::span(&self, 1), ports),
              (std::vector{PortListeners::none, PortListeners::alone, PortListeners::beside}));
    EXPECT_EQ(platform::port_listeners(std::span(&other_pid, 1), ports),
              (std::vector{PortListeners::none, PortListeners::another, PortListeners::beside}));
    // A program's helper listens for it: this process with the one it started holds the port
    // alone.
    const auto children = platform::child_processes(self);
    EXPECT_NE(std::find(children.begin(), children.end(), other_pid), children.end());
    const std::uint32_t both[] = {self, other_pid};
    EXPECT_EQ(platform::port_listeners(both, ports),
              (std::vector{PortListeners::none, PortListeners::alone, PortListeners::alone}));
    (void)beside->kill();
    (void)beside->wait();
}

}  // namespace
}  // namespace ombrel::core
