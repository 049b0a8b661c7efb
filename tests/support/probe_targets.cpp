/*
 * Runs one loopback HTTP listener per given delay, all on a single background thread. Each
 * accepted connection is read up to the end of its request head, held for that listener's delay,
 * then answered with a fixed 204 reply. The accept loops, the answer coroutines and the test
 * thread share State, and the mutex guards the open count, its peak and the visit lists. The
 * helpers below turn the listeners into a subscription whose servers each redirect to one listener
 * or to a dead port.
 */
#include "support/probe_targets.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/loopback_server.h"

namespace ombrel::test {

namespace asio = boost::asio;
using asio::ip::tcp;

struct ProbeTargets::State {
    asio::io_context io;
    std::vector<tcp::acceptor> acceptors;
    std::vector<std::chrono::milliseconds> delays;
    mutable std::mutex mutex;
    std::vector<std::vector<Visit>> visits;
    // open counts requests whose head is in but that are not yet answered; most is the highest
    // value open has reached.
    std::size_t open = 0, most = 0;
    std::thread thread;
};

namespace {

using State = ProbeTargets::State;

asio::awaitable<void> answer(State& state, std::size_t i, tcp::socket socket) {
    asio::streambuf head;
    auto [read_error, n] =
        co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    // A connection that closes or fails before a full head is neither counted nor recorded.
    if (read_error) co_return;
    ProbeTargets::Visit visit{ProbeTargets::Clock::now(), {}};
    {
        std::lock_guard lock(state.mutex);
        // Counted only once the head is in, so most_at_once measures requests that wait out their
        // delays together.
        state.most = std::max(state.most, ++state.open);
    }
    asio::steady_timer delay(state.io, state.delays[i]);
    co_await delay.async_wait(asio::as_tuple(asio::use_awaitable));
    static const std::string reply =
        "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    visit.answered = ProbeTargets::Clock::now();
    std::lock_guard lock(state.mutex);
    --state.open;
    state.visits[i].push_back(visit);
}

asio::awaitable<void> accept_loop(State& state, std::size_t i) {
    for (;;) {
        auto [ec, socket] =
            co_await state.acceptors[i].async_accept(asio::as_tuple(asio::use_awaitable));
        // Stops on the first accept error. Otherwise each connection gets its own coroutine, so
        // one slow answer does not hold up the next accept.
        if (ec) co_return;
        asio::co_spawn(state.io, answer(state, i, std::move(socket)), asio::detached);
    }
}

}  // namespace

ProbeTargets::ProbeTargets(std::vector<std::chrono::milliseconds> delays)
    : state_(std::make_shared<State>()) {
    state_->delays = std::move(delays);
    state_->visits.resize(state_->delays.size());
    for (std::size_t i = 0; i < state_->delays.size(); ++i) {
        state_->acceptors.emplace_back(state_->io,
                                       tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        asio::co_spawn(state_->io, accept_loop(*state_, i), asio::detached);
    }
    // The raw pointer stays valid because the destructor joins this thread before state_ can go.
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

ProbeTargets::~ProbeTargets() {
    state_->io.stop();
    state_->thread.join();
}

std::size_t ProbeTargets::size() const {
    return state_->delays.size();
}

std::uint16_t ProbeTargets::port(std::size_t i) const {
    return state_->acceptors[i].local_endpoint().port();
}

std::vector<ProbeTargets::Visit> ProbeTargets::visits(std::size_t i) const {
    std::lock_guard lock(state_->mutex);
    return state_->visits[i];
}

std::size_t ProbeTargets::most_at_once() const {
    std::lock_guard lock(state_->mutex);
    return state_->most;
}

json::Value redirect_outbound(std::uint16_t port) {
    return {{"protocol", "freedom"},
            {"settings", {{"redirect", "127.0.0.1:" + std::to_string(port)}}}};
}

std::string target_server_id(std::size_t i) {
    // Eleven zeros go ahead of the number, then the last 12 characters are kept: 7 gives
    // 000000000007, and 42 gives the 13 characters 0000000000042, cut to 000000000042.
    std::string id = "00000000000" + std::to_string(i);
    return id.substr(id.size() - 12);
}

store::Subscription target_subscription(const ProbeTargets& targets,
                                        const std::set<std::size_t>& dead) {
    store::Subscription sub;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        store::Server server;
        server.id = target_server_id(i);
        server.outbound = json::CompactValue(
            redirect_outbound(dead.count(i) ? unused_loopback_port() : targets.port(i)));
        sub.servers.push_back(std::move(server));
    }
    return sub;
}

}  // namespace ombrel::test
