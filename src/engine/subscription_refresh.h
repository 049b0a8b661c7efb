#pragma once
// Keeping the stored subscription up to date: one refresh on request, and a task that checks
// every ten minutes whether the provider's refresh interval has passed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ombrel/common/result.h"
#include "subscription/fetch.h"

namespace ombrel::state {
class AppState;
}

namespace ombrel::engine {

// The loop's fixed tick, independent of the provider's interval.
inline constexpr std::chrono::seconds kRefreshTick{600};

// Downloads the stored link again: directly, and when that fails with a network error while
// a connection core runs, once more through that core's SOCKS port (the port noted at the
// start is used even if the connection has ended since). Errors: "no_subscription" (nothing
// logged), or the download's error text, logged as "subscription update failed: {}".
// On success the new subscription replaces the stored one, the latency history of servers
// that are gone is dropped, the file is saved and the state published. A refresh whose
// subscription was removed or replaced while it downloaded, or that an add asked for since
// supersedes, stores nothing: the newer state stands (the result is "no_subscription" when
// none is stored by then). A latency pass that was measuring the replaced list gives way,
// and a pass of the new list starts. Never holds the state lock across the download, the
// file write or the publication.
boost::asio::awaitable<Result<void>> update_subscription(std::shared_ptr<state::AppState> app,
                                                         subscription::FetchSettings settings = {});

struct RefreshLoopOptions {
    // Run after every tick, whether or not a refresh ran: the shell's expiry notice.
    std::function<void(state::AppState&)> check_expiry_notice;
    // Test seams: the wait between ticks and the download's settings. The clock is
    // platform::unix_now, which tests set with platform::set_test_clock.
    std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
    subscription::FetchSettings fetch;
};

// Never returns: every kRefreshTick (the first one a tick after the start), when a
// subscription is stored and update_interval_h hours have passed since its updated_at, runs
// update_subscription (its error is dropped: it has logged itself); then, every tick,
// check_expiry_notice. A refresh that keeps failing is tried again at every tick.
boost::asio::awaitable<void> subscription_refresh_loop(std::shared_ptr<state::AppState> app,
                                                       RefreshLoopOptions options = {});

}  // namespace ombrel::engine
