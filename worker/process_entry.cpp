#include "worker/process_entry.hpp"

#include <string_view>

#include <sys/resource.h>

#include "worker/memory_guard.hpp"

namespace kesto {

void disableCoreDumps() noexcept {
    const rlimit coreLimit{0, 0};
    (void)setrlimit(RLIMIT_CORE, &coreLimit);
    refuseInspection();
}

bool wantsWorkerMode(int argc, const char* const* argv) noexcept {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::string_view(argv[i]) == "--crypto") {
            return true;
        }
    }
    return false;
}

} // namespace kesto
