#include "storage/full_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace kesto {

int fullSync(int descriptor) noexcept {
    if (::fcntl(descriptor, F_FULLFSYNC) == 0) {
        return 0;
    }
    // Network and some external file systems refuse the request; fsync is what they offer.
    return ::fsync(descriptor);
}

} // namespace kesto
