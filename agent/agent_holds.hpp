#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace kesto {

// Why the signing agent takes no new job for now. Unlike a pause, these are states of the
// computer, each set and cleared by whatever watches it: the journal is still handed in while
// one holds, nothing is saved, and the agent polls again by itself once the last one clears.
enum class Hold : unsigned {
    sleeping = 1U << 0,    // the system announced that it is going to sleep
    tokenAbsent = 1U << 1, // the paired certificate's key cannot be reached
};

// The holds on one agent, and the wake-up of its wait between cycles. Thread-safe.
class AgentHolds {
public:
    // The set of holds as bits of `Hold`.
    using Set = unsigned;

    void set(Hold hold, bool held);
    [[nodiscard]] bool any() const;
    [[nodiscard]] bool holds(Hold hold) const;

    // Ends the current wait between cycles at once, or the next one when none runs: the
    // network came back, the computer woke.
    void nudge();

    // Waits for the duration or until nudged (clearing the last hold nudges); false once stop
    // is requested.
    bool wait(std::chrono::milliseconds duration, const std::stop_token& stop);

    // Whether a smart-card service is watched. Only then does a change there or a wake have the
    // agent ask again, before its next cycle, whether the paired key is reachable; without one
    // the key counts as present.
    void followTokens(bool followed);
    // Asks for that check and nudges; does nothing while no smart-card service is watched.
    void recheckToken();
    // The computer woke: clears `sleeping`, asks for that check, and nudges, as one change, so
    // that a wake starts one cycle, not two.
    void woke();
    // Whether a check was asked for since the last call; the agent's loop takes it.
    [[nodiscard]] bool takeTokenCheck();

    // Told the new set each time it changes, on the thread that changed it; must not block.
    void observe(std::function<void(Set)> observer);

private:
    void change(Hold hold, bool held, bool woke);

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    Set holds_ = 0;
    bool nudged_ = false;
    bool tokensFollowed_ = false;
    bool tokenCheck_ = false;
    std::function<void(Set)> observer_;
};

} // namespace kesto
