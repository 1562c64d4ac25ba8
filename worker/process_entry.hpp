#pragma once

namespace kesto {

// Core files could hold the PIN or key material: forbid them in both modes.
void disableCoreDumps() noexcept;

// True when any argument is exactly "--crypto".
[[nodiscard]] bool wantsWorkerMode(int argc, const char* const* argv) noexcept;

} // namespace kesto
