#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace kesto::test {

// Waits until the condition holds, for work another thread does; a hang guard, not a timing
// check. A condition that asks a process of its own is asked less often.
inline void eventually(const std::function<bool()>& condition,
                       const char* what = "the awaited condition",
                       std::chrono::milliseconds interval = std::chrono::milliseconds(1)) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(std::string("never happened: ") + what);
        }
        std::this_thread::sleep_for(interval);
    }
}

} // namespace kesto::test
