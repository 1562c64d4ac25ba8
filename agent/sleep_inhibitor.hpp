#pragma once

#include <memory>

namespace kesto {

// Held while a signature is made and until its outcome is journaled: the system waits for it
// before sleeping. Released when destroyed.
class SleepLock {
public:
    virtual ~SleepLock() = default;
};

// The system's way of delaying sleep.
class SleepInhibitor {
public:
    virtual ~SleepInhibitor() = default;
    // Null when the system offers no lock or refused one: signing goes on regardless.
    [[nodiscard]] virtual std::unique_ptr<SleepLock> hold() noexcept = 0;
};

} // namespace kesto
