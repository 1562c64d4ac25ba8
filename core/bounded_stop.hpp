#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "core/stoppable_sleep.hpp"

namespace kesto {

// A stop token that fires when `outer` does or once `limit` has passed, whichever comes first:
// for calls that must end in bounded time even when the other side never answers.
class BoundedStop {
public:
    BoundedStop(const std::stop_token& outer, std::chrono::milliseconds limit)
        : follow_(outer, [this] { source_.request_stop(); }),
          timer_([this, limit](const std::stop_token& done) {
              if (sleepFor(limit, done)) {
                  source_.request_stop();
              }
          }) {}
    // Ends the timer at once.
    ~BoundedStop() {
        timer_.request_stop();
        timer_.join();
    }
    BoundedStop(const BoundedStop&) = delete;
    BoundedStop& operator=(const BoundedStop&) = delete;

    [[nodiscard]] std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;
    std::stop_callback<std::function<void()>> follow_;
    std::jthread timer_;
};

} // namespace kesto
