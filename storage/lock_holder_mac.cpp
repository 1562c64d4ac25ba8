#include "storage/lock_holder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "storage/app_lock.hpp"

namespace kesto {

// macOS names no holder: a shared lock that cannot be had means an exclusive one is held.
std::optional<LockHolder> lockHolder(const std::filesystem::path& root) {
    const auto lockFile = appLockFile(root);
    const int descriptor = ::open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    const bool held = ::flock(descriptor, LOCK_SH | LOCK_NB) != 0;
    ::close(descriptor); // also drops the shared lock, if one was had
    if (!held) {
        return std::nullopt;
    }
    return LockHolder{};
}

} // namespace kesto
