#include "sessions.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace ombrel::service {

SessionWatch::SessionWatch(boost::asio::any_io_executor s, std::uint64_t n, platform::PipeStream c)
    : number(n),
      strand(std::move(s)),
      conn(std::move(c)),
      timer(strand, boost::asio::steady_timer::time_point::max()) {}

std::optional<SessionWatch::Clock::time_point> SessionWatch::waiting_since() const {
    const Clock::rep since = since_;
    if (since == kNotWaiting) return std::nullopt;
    return Clock::time_point(Clock::duration(since));
}

void SessionWatch::wait_begins(Clock::duration limit, bool may_last) {
    const auto now = Clock::now();
    may_last_ = may_last;
    since_ = now.time_since_epoch().count();
    timer.expires_at(now + limit);  // wakes the watchdog for the new limit
}

void SessionWatch::wait_ends() {
    since_ = kNotWaiting;
}

bool SessionWatch::end_soon() {
    if (ending_.exchange(true)) return false;
    // On the strand, so that it never races the session's own use of the connection: a
    // wait under way is cut short; otherwise the session sees the mark at its next one.
    boost::asio::post(strand, [self = shared_from_this()]() {
        if (self->since_ != kNotWaiting) self->conn.cancel();
    });
    return true;
}

void Sessions::add(const std::shared_ptr<SessionWatch>& session) {
    std::lock_guard lock(mutex_);
    open_.push_back(session);
}

void Sessions::remove(const SessionWatch* session) {
    std::lock_guard lock(mutex_);
    std::erase_if(open_, [&](const std::weak_ptr<SessionWatch>& w) {
        auto s = w.lock();
        return !s || s.get() == session;
    });
}

std::size_t Sessions::active() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(open_.begin(), open_.end(), [](const auto& w) {
        auto s = w.lock();
        return s && !s->ending();
    }));
}

bool Sessions::end_longest_waiting(const std::function<bool(std::uint64_t)>& keep) {
    std::shared_ptr<SessionWatch> longest;
    SessionWatch::Clock::time_point longest_since;
    {
        std::lock_guard lock(mutex_);
        for (const auto& w : open_) {
            auto s = w.lock();
            if (!s || s->ending()) continue;
            auto since = s->waiting_since();
            if (!since || keep(s->number)) continue;
            if (!longest || *since < longest_since) {
                longest = std::move(s);
                longest_since = *since;
            }
        }
    }
    return longest && longest->end_soon();
}

}  // namespace ombrel::service
