/*
 * Installs a process-wide seam handler that forwards each reach to the one live SeamHolder. The
 * holder runs any action set for the seam, records the reach and blocks the reaching thread while
 * the seam is held. The test thread arms, waits for and releases holds through the same mutex and
 * condition variable.
 */
#include "support/seam_holder.h"

#include <atomic>
#include <cassert>

#include "ombrel/common/seams.h"

namespace ombrel::test {
namespace {

// The seam handler is a plain function, so reach finds the holder through this pointer.
std::atomic<SeamHolder*> g_holder{nullptr};

}  // namespace

SeamHolder::SeamHolder() {
    [[maybe_unused]] SeamHolder* before = g_holder.exchange(this);
    assert(!before && "one seam holder at a time");
    seams::set_handler(&SeamHolder::reach);
}

SeamHolder::~SeamHolder() {
    {
        std::lock_guard lock(mutex_);
        // Releasing before uninstalling wakes any job still blocked in on_reach.
        for (auto& [seam, hold] : holds_) hold = Hold::released;
    }
    changed_.notify_all();
    seams::set_handler(nullptr);
    g_holder = nullptr;
}

void SeamHolder::reach(std::string_view seam, std::string_view detail) {
    if (SeamHolder* holder = g_holder.load()) holder->on_reach(seam, detail);
}

void SeamHolder::on_reach(std::string_view seam, std::string_view detail) {
    Action action;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and run outside it, so an action may itself call arm, act or
        // release.
        if (auto it = actions_.find(seam); it != actions_.end()) action = it->second;
    }
    if (action) action(detail);
    std::unique_lock lock(mutex_);
    reached_.emplace_back(seam);
    auto it = holds_.find(seam);
    // Only an armed seam holds, and it then becomes held, so the first reach is held and later
    // ones pass.
    if (it == holds_.end() || it->second != Hold::armed) return;
    it->second = Hold::held;
    changed_.notify_all();
    changed_.wait(lock, [&] { return it->second == Hold::released; });
}

void SeamHolder::arm(const std::string& seam) {
    std::lock_guard lock(mutex_);
    holds_[seam] = Hold::armed;
}

bool SeamHolder::wait_held(const std::string& seam, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        auto it = holds_.find(seam);
        return it != holds_.end() && it->second == Hold::held;
    });
}

void SeamHolder::release(const std::string& seam) {
    {
        std::lock_guard lock(mutex_);
        // Sets released even when no job is held, which disarms a seam that was armed but never
        // reached.
        holds_[seam] = Hold::released;
    }
    changed_.notify_all();
}

std::vector<std::string> SeamHolder::reached() const {
    std::lock_guard lock(mutex_);
    return reached_;
}

void SeamHolder::act(const std::string& seam, Action action) {
    std::lock_guard lock(mutex_);
    actions_[seam] = std::move(action);
}

}  // namespace ombrel::test
