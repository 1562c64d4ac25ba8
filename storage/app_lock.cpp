#include "storage/app_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/failure.hpp"

namespace kesto {

AppLock::AppLock(const std::filesystem::path& root) {
    const auto file = root / "app.lock";
    // Never truncated or written: only the lock on it matters.
    descriptor_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor_ >= 0 && ::flock(descriptor_, LOCK_EX | LOCK_NB) == 0) {
        return;
    }
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
    throw SignerFailure("ALREADY_RUNNING");
}

AppLock::~AppLock() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

} // namespace kesto
