#pragma once

namespace kesto {

// Core files, and other processes of the user, could read the PIN or key material: forbid
// both, in both modes.
void disableCoreDumps() noexcept;

// True when any argument is exactly "--crypto".
[[nodiscard]] bool wantsWorkerMode(int argc, const char* const* argv) noexcept;

} // namespace kesto
