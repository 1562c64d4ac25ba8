#include "worker/event_flag.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace kesto {

EventFlag::EventFlag() : pipe_(makePipe()) {
    // A full pipe is as raised as it gets: the write end must never block.
    const int flags = ::fcntl(pipe_.write.get(), F_GETFL);
    if (flags < 0 || ::fcntl(pipe_.write.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        throw std::system_error(errno, std::generic_category(), "fcntl");
    }
}

void EventFlag::raise() const noexcept {
    const char one = 1;
    (void)!::write(pipe_.write.get(), &one, 1);
}

} // namespace kesto
