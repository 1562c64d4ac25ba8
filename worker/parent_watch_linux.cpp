#include "worker/parent_watch.hpp"

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

namespace kesto {

void endWithParent() noexcept {
    const pid_t parent = getppid();
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the request above took effect.
    if (getppid() != parent) {
        _exit(1);
    }
}

} // namespace kesto
