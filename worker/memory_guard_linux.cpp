#include "worker/memory_guard.hpp"

#include <sys/prctl.h>

namespace kesto {

void refuseInspection() noexcept {
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

} // namespace kesto
