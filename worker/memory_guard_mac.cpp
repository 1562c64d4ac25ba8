#include "worker/memory_guard.hpp"

#include <sys/ptrace.h>
#include <sys/types.h>

namespace kesto {

void refuseInspection() noexcept {
    (void)ptrace(PT_DENY_ATTACH, 0, nullptr, 0);
}

} // namespace kesto
