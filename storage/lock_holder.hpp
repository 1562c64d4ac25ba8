#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

namespace kesto {

struct LockHolder {
    pid_t pid = 0;       // 0 when the platform cannot tell
    std::string command; // its command line, when readable
};

// Who holds the AppLock of `root`, without taking it; nothing when nobody.
[[nodiscard]] std::optional<LockHolder> lockHolder(const std::filesystem::path& root);

} // namespace kesto
