#include "storage/full_sync.hpp"

#include <unistd.h>

namespace kesto {

// Linux's fsync already flushes the drive's write cache.
int fullSync(int descriptor) noexcept {
    return ::fsync(descriptor);
}

} // namespace kesto
