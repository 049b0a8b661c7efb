#pragma once
// Channels from any thread to one task of the asynchronous runtime.
//
// UnboundedChannel: a queue that never blocks its senders. A send after the receiver is gone
// is dropped silently; the receiver sees the end once every sender is gone and the queue is
// empty.
//
// Latest-value channel: holds one value. Storing a value equal to the held one changes
// nothing and wakes nobody; a different value counts as newer than anything the receiver has
// seen. The initial value counts as seen. The receiver sees the end once the sender is gone
// and no unseen value is left.
//
// Receivers wait with co_await on the runtime; they belong to one task at a time.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ombrel {

namespace channel_detail {

// Wakes the one waiting receiver. A wake that arrives while nobody waits is kept, so a wake
// sent between the receiver's look at its condition and its wait is never lost; a surplus
// wake only makes the receiver look again.
//
// The waiter's signal lives only while it waits (the waiter holds it, this holds a weak
// reference), so nothing here outlives the runtime that the waiter ran on.
class Wakeup {
  public:
    void notify() {
        std::shared_ptr<Signal> signal;
        {
            std::lock_guard lock(mutex_);
            signal = signal_.lock();
            if (!signal) {
                pending_ = true;
                return;
            }
        }
        signal->try_send(boost::system::error_code{});  // a full buffer already holds a wake
    }

    boost::asio::awaitable<void> wait() {
        auto executor = co_await boost::asio::this_coro::executor;
        std::shared_ptr<Signal> signal;
        {
            std::lock_guard lock(mutex_);
            if (pending_) {
                pending_ = false;
                co_return;
            }
            signal = std::make_shared<Signal>(executor, 1);
            signal_ = signal;
        }
        auto [ec] =
            co_await signal->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)ec;  // a cancelled or failed wait is a wake too: the caller looks again
    }

  private:
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::mutex mutex_;
    std::weak_ptr<Signal> signal_;
    bool pending_ = false;
};

template <class T>
struct QueueShared {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_gone = false;
    Wakeup wakeup;
};

template <class T>
struct LatestShared {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;  // raised by every stored value that differs from the held one
    bool sender_gone = false;
    std::function<bool(const T&, const T&)> equal;
    Wakeup wakeup;
};

}  // namespace channel_detail

template <class T>
class UnboundedSender {
  public:
    UnboundedSender() = default;
    explicit UnboundedSender(std::shared_ptr<channel_detail::QueueShared<T>> shared)
        : shared_(std::move(shared)) {}
    UnboundedSender(const UnboundedSender& other) : shared_(other.shared_) {
        if (shared_) {
            std::lock_guard lock(shared_->mutex);
            ++shared_->senders;
        }
    }
    UnboundedSender(UnboundedSender&& other) noexcept = default;
    UnboundedSender& operator=(UnboundedSender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~UnboundedSender() {
        if (!shared_) return;
        bool last;
        {
            std::lock_guard lock(shared_->mutex);
            last = --shared_->senders == 0;
        }
        if (last) shared_->wakeup.notify();
    }

    // Queues the value from any thread without blocking; dropped when the receiver is gone.
    void send(T value) const {
        if (!shared_) return;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->receiver_gone) return;
            shared_->queue.push_back(std::move(value));
        }
        shared_->wakeup.notify();
    }

  private:
    std::shared_ptr<channel_detail::QueueShared<T>> shared_;
};

template <class T>
class UnboundedReceiver {
  public:
    explicit UnboundedReceiver(std::shared_ptr<channel_detail::QueueShared<T>> shared)
        : shared_(std::move(shared)) {}
    UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
    UnboundedReceiver& operator=(UnboundedReceiver&&) noexcept = default;
    UnboundedReceiver(const UnboundedReceiver&) = delete;
    UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
    ~UnboundedReceiver() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        shared_->receiver_gone = true;
        shared_->queue.clear();
    }

    // The oldest queued value, or nullopt when the queue is empty.
    std::optional<T> try_receive() {
        std::lock_guard lock(shared_->mutex);
        return pop_locked();
    }

    // The oldest queued value, waiting for one; nullopt once every sender is gone and the
    // queue is empty.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            {
                std::lock_guard lock(shared_->mutex);
                if (auto value = pop_locked()) co_return value;
                if (shared_->senders == 0) co_return std::nullopt;
            }
            co_await shared_->wakeup.wait();
        }
    }

  private:
    std::optional<T> pop_locked() {
        if (shared_->queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(shared_->queue.front()));
        shared_->queue.pop_front();
        return value;
    }

    std::shared_ptr<channel_detail::QueueShared<T>> shared_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel() {
    auto shared = std::make_shared<channel_detail::QueueShared<T>>();
    return {UnboundedSender<T>(shared), UnboundedReceiver<T>(shared)};
}

template <class T>
class LatestSender {
  public:
    explicit LatestSender(std::shared_ptr<channel_detail::LatestShared<T>> shared)
        : shared_(std::move(shared)) {}
    LatestSender(LatestSender&&) noexcept = default;
    LatestSender& operator=(LatestSender&&) noexcept = default;
    LatestSender(const LatestSender&) = delete;
    LatestSender& operator=(const LatestSender&) = delete;
    ~LatestSender() {
        if (!shared_) return;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->sender_gone = true;
        }
        shared_->wakeup.notify();
    }

    // Stores the value in place of the held one. When the two are equal that is all;
    // otherwise the value is newer than any the receiver has seen and a waiting receiver
    // wakes. Never blocks on the receiver and cannot fail.
    void send(T value) const {
        {
            std::lock_guard lock(shared_->mutex);
            bool same = shared_->equal(shared_->value, value);
            shared_->value = std::move(value);
            if (same) return;
            ++shared_->version;
        }
        shared_->wakeup.notify();
    }

  private:
    std::shared_ptr<channel_detail::LatestShared<T>> shared_;
};

template <class T>
class LatestReceiver {
  public:
    explicit LatestReceiver(std::shared_ptr<channel_detail::LatestShared<T>> shared)
        : shared_(std::move(shared)) {}
    LatestReceiver(LatestReceiver&&) noexcept = default;
    LatestReceiver& operator=(LatestReceiver&&) noexcept = default;
    LatestReceiver(const LatestReceiver&) = delete;
    LatestReceiver& operator=(const LatestReceiver&) = delete;

    // A copy of the held value, which from now on counts as seen.
    T latest() {
        std::lock_guard lock(shared_->mutex);
        seen_ = shared_->version;
        return shared_->value;
    }

    // True once a value newer than the last seen one is held (at once when one is there
    // already); false when the sender is gone and no unseen value is left.
    boost::asio::awaitable<bool> changed() {
        for (;;) {
            if (auto ready = poll_changed()) co_return *ready;
            co_await shared_->wakeup.wait();
        }
    }

    // What changed() would give without waiting, or nullopt when it would have to wait. Lets
    // a task that waits for several events look at each of them in an order of its choosing.
    std::optional<bool> poll_changed() {
        std::lock_guard lock(shared_->mutex);
        if (shared_->version != seen_) return true;
        if (shared_->sender_gone) return false;
        return std::nullopt;
    }

  private:
    std::shared_ptr<channel_detail::LatestShared<T>> shared_;
    std::uint64_t seen_ = 0;
};

// A latest-value channel holding `initial`, which the receiver counts as seen. `equal`
// decides whether a stored value is the same as the held one.
template <class T, class Equal = std::equal_to<T>>
std::pair<LatestSender<T>, LatestReceiver<T>> make_latest_channel(T initial, Equal equal = {}) {
    auto shared = std::make_shared<channel_detail::LatestShared<T>>();
    shared->value = std::move(initial);
    shared->equal = std::move(equal);
    return {LatestSender<T>(shared), LatestReceiver<T>(shared)};
}

}  // namespace ombrel
