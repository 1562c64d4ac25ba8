#include "worker/parent_watch.hpp"

#include <thread>

#include <sys/event.h>
#include <unistd.h>

namespace kesto {

// macOS has no parent-death signal: a kqueue watches the parent's exit instead.
void endWithParent() noexcept {
    const pid_t parent = getppid();
    const int queue = kqueue();
    if (queue < 0) {
        return;
    }
    struct kevent change;
    EV_SET(&change, parent, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    if (kevent(queue, &change, 1, nullptr, 0, nullptr) < 0) {
        // ESRCH: the parent is already gone.
        _exit(1);
    }
    // A parent that ended before the watch was in place has handed this process to launchd:
    // before getppid() was read (the watch then guards launchd), or in between.
    if (parent == 1 || getppid() != parent) {
        _exit(1);
    }
    try {
        std::thread([queue] {
            struct kevent event;
            if (kevent(queue, nullptr, 0, &event, 1, nullptr) > 0) {
                _exit(1);
            }
        }).detach();
    } catch (...) {
    }
}

} // namespace kesto
