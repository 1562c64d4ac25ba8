#pragma once

namespace kesto {

// Writes a file's data through to the storage device, as fsync does, and returns what fsync
// returns. On macOS fsync stops at the drive's cache, which a power loss empties; there this
// asks the drive to flush its cache as well, falling back to fsync where the file system
// cannot.
[[nodiscard]] int fullSync(int descriptor) noexcept;

} // namespace kesto
