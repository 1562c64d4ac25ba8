#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "core/stoppable_sleep.hpp"

namespace kesto {

// A stop token for one bounded wait: requested when `outer` is, or once `limit` has passed.
// Ends its timer on destruction.
class Deadline {
public:
    Deadline(const std::stop_token& outer, std::chrono::milliseconds limit)
        : quit_(outer, [this] { source_.request_stop(); }),
          timer_([this, limit](const std::stop_token& done) {
              if (sleepFor(limit, done)) {
                  source_.request_stop();
              }
          }) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    [[nodiscard]] std::stop_token token() const noexcept { return source_.get_token(); }

private:
    std::stop_source source_;
    std::stop_callback<std::function<void()>> quit_;
    std::jthread timer_;
};

} // namespace kesto
