#pragma once

#include <filesystem>

namespace kesto {

// An exclusive advisory lock on root/"app.lock", held for the life of the object, so that a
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

} // namespace kesto
