#include "storage/app_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/failure.hpp"

namespace kesto {

namespace {

// Never truncated or written: only the lock on it matters.
int openLockFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat status {};
    if (fd < 0 || (::fstat(fd, &status) == 0 && status.st_uid == ::geteuid())) {
        return fd;
    }
    // Somebody else's file, left from a time the folder was open to others: never locked on, and
    // replaced, since the folder is the user's own now.
    ::close(fd);
    if (::unlink(file.c_str()) != 0) {
        return -1;
    }
    return ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

} // namespace

std::filesystem::path appLockFile(const std::filesystem::path& root) {
    return root / "app.lock";
}

AppLock::AppLock(const std::filesystem::path& root) {
    descriptor_ = openLockFile(appLockFile(root));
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
