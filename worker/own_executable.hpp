#pragma once

#include <filesystem>

namespace kesto {

// The running program's own executable, as the worker is started from it.
[[nodiscard]] std::filesystem::path ownExecutable();

} // namespace kesto
