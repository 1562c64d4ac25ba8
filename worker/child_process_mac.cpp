#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/event.h>
#include <unistd.h>

#include "worker/child_process_platform.hpp"

namespace kesto {

// A plain pipe here: the ends get close-on-exec right after, and every child this process starts
// itself keeps only what it is given (POSIX_SPAWN_CLOEXEC_DEFAULT).
Pipe makePipe() {
    int ends[2];
    if (::pipe(ends) != 0) {
        throwErrno(errno, "pipe");
    }
    Pipe result{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
    for (const int end : ends) {
        if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0) {
            throwErrno(errno, "fcntl");
        }
    }
    return result;
}

// Only the three descriptors the file actions set up survive the exec; the pipe ends given as
// input and output are the sources of dup2 and are not inherited as they are.
void keepOnlyStandardDescriptors(SpawnSetup& setup, short flags) {
    posix_spawnattr_setflags(&setup.attributes,
                             static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT));
}

// A kqueue with the child's exit registered; the queue is readable once the exit is pending.
FileDescriptor watchExit(pid_t pid) noexcept {
    FileDescriptor queue(::kqueue());
    if (queue.get() < 0) {
        return {};
    }
    struct kevent change;
    EV_SET(&change, pid, EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, nullptr);
    if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) < 0) {
        return {}; // already gone: the polling loop finds it reaped at once
    }
    return queue;
}

void ChildProcess::waitFor(std::chrono::milliseconds limit, int wake) const noexcept {
    const timespec timeout{static_cast<time_t>(limit.count() / 1000),
                           static_cast<long>(limit.count() % 1000) * 1'000'000};
    if (exitNotice_.get() < 0) {
        // No exit watch: sleep on the wake descriptor alone.
        FileDescriptor alone(::kqueue());
        if (alone.get() < 0) {
            (void)::nanosleep(&timeout, nullptr);
            return;
        }
        struct kevent change;
        EV_SET(&change, wake, EVFILT_READ, EV_ADD, 0, 0, nullptr);
        struct kevent event;
        (void)::kevent(alone.get(), &change, wake >= 0 ? 1 : 0, &event, 1, &timeout);
        return;
    }
    // The wake descriptor joins the exit watch for this wait only, so a later wait without it
    // is not cut short by an old wake-up.
    struct kevent change;
    EV_SET(&change, wake, EVFILT_READ, EV_ADD, 0, 0, nullptr);
    struct kevent event;
    (void)::kevent(exitNotice_.get(), &change, wake >= 0 ? 1 : 0, &event, 1, &timeout);
    if (wake >= 0) {
        EV_SET(&change, wake, EVFILT_READ, EV_DELETE, 0, 0, nullptr);
        (void)::kevent(exitNotice_.get(), &change, 1, nullptr, 0, nullptr);
    }
}

} // namespace kesto
