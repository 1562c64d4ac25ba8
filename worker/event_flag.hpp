#pragma once

#include "worker/child_process.hpp"

namespace kesto {

// A flag that threads wait for with poll: once raised, its descriptor stays readable. A pipe
// whose bytes are never read, so it works alike wherever there are pipes.
class EventFlag {
public:
    EventFlag();

    // Safe from any thread, any number of times.
    void raise() const noexcept;
    [[nodiscard]] int fd() const noexcept { return pipe_.read.get(); }

private:
    Pipe pipe_;
};

} // namespace kesto
