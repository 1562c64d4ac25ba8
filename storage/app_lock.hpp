#pragma once

#include <filesystem>

namespace kesto {

// An exclusive advisory lock on appLockFile(root), held for the life of the object, so that a
// second copy of the application refuses to start. The descriptor is close-on-exec: no child
// process keeps the lock alive.
class AppLock {
public:
    // Throws "ALREADY_RUNNING" when the file cannot be opened or another process holds the lock.
    explicit AppLock(const std::filesystem::path& root);
    ~AppLock();
    AppLock(const AppLock&) = delete;
    AppLock& operator=(const AppLock&) = delete;

    int descriptor() const noexcept { return descriptor_; }

private:
    int descriptor_ = -1;
};

// The file whose lock AppLock takes in `root`; storage/lock_holder.hpp tells who holds it.
[[nodiscard]] std::filesystem::path appLockFile(const std::filesystem::path& root);

} // namespace kesto
