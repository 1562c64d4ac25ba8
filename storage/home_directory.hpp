#pragma once

#include <filesystem>

namespace kesto {

// The user's home: $HOME when absolute, else the password database; throws std::system_error.
[[nodiscard]] std::filesystem::path homeDirectory();

} // namespace kesto
