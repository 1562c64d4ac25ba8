#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "worker/child_process_platform.hpp"

namespace kesto {

Pipe makePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throwErrno(errno, "pipe");
    }
    return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

void keepOnlyStandardDescriptors(SpawnSetup& setup, short flags) {
    posix_spawnattr_setflags(&setup.attributes, flags);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
}

FileDescriptor watchExit(pid_t pid) noexcept {
    return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

void ChildProcess::waitFor(std::chrono::milliseconds limit, int wake) const noexcept {
    pollfd watched[2] = {{exitNotice_.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    (void)::poll(watched, 2, static_cast<int>(limit.count()));
}

} // namespace kesto
