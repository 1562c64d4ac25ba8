#include "agent/agent_holds.hpp"

#include <utility>

namespace kesto {

void AgentHolds::set(Hold hold, bool held) {
    change(hold, held, false);
}

void AgentHolds::woke() {
    change(Hold::sleeping, false, true);
}

void AgentHolds::change(Hold hold, bool held, bool woke) {
    std::function<void(Set)> observer;
    Set now = 0;
    {
        std::lock_guard lock(mutex_);
        const auto bit = static_cast<Set>(hold);
        const auto before = holds_;
        holds_ = held ? (holds_ | bit) : (holds_ & ~bit);
        if (woke && tokensFollowed_) {
            // A token may have been pulled out while the computer slept.
            tokenCheck_ = true;
        }
        if (woke || (holds_ != before && holds_ == 0)) {
            nudged_ = true;
            changed_.notify_all();
        }
        if (holds_ == before) {
            return;
        }
        observer = observer_;
        now = holds_;
    }
    if (observer) {
        observer(now);
    }
}

bool AgentHolds::any() const {
    std::lock_guard lock(mutex_);
    return holds_ != 0;
}

bool AgentHolds::holds(Hold hold) const {
    std::lock_guard lock(mutex_);
    return (holds_ & static_cast<Set>(hold)) != 0;
}

void AgentHolds::nudge() {
    std::lock_guard lock(mutex_);
    nudged_ = true;
    changed_.notify_all();
}

bool AgentHolds::wait(std::chrono::milliseconds duration, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, stop, duration, [&] { return nudged_; });
    nudged_ = false;
    return !stop.stop_requested();
}

void AgentHolds::followTokens(bool followed) {
    std::lock_guard lock(mutex_);
    tokensFollowed_ = followed;
}

void AgentHolds::recheckToken() {
    std::lock_guard lock(mutex_);
    if (!tokensFollowed_) {
        return;
    }
    tokenCheck_ = true;
    nudged_ = true;
    changed_.notify_all();
}

bool AgentHolds::takeTokenCheck() {
    std::lock_guard lock(mutex_);
    return std::exchange(tokenCheck_, false);
}

void AgentHolds::observe(std::function<void(Set)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

} // namespace kesto
