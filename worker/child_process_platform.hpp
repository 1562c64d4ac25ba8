#pragma once

#include <spawn.h>
#include <sys/types.h>

#include "worker/child_process.hpp"

// What starting and watching a child needs from the platform, for child_process.cpp and its
// platform files only.
namespace kesto {

[[noreturn]] void throwErrno(int error, const char* what);

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};

    SpawnSetup();
    ~SpawnSetup();
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Sets `flags` on the attributes and lets no descriptor above standard error reach the child.
void keepOnlyStandardDescriptors(SpawnSetup& setup, short flags);

// A descriptor that turns readable once the process has exited, or none when the system
// cannot watch it.
[[nodiscard]] FileDescriptor watchExit(pid_t pid) noexcept;

} // namespace kesto
