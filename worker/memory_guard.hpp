#pragma once

namespace kesto {

// Keeps the process's memory away from other processes of the same user (debuggers, the
// process file system's memory files) and out of core files, since it holds the PIN and the saved
// credentials.
void refuseInspection() noexcept;

} // namespace kesto
