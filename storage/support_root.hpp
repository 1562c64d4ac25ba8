#pragma once

#include <filesystem>

namespace kesto {

// Where the platform keeps per-user application data; supportDirectory creates what is missing.
// Failures throw std::system_error.
[[nodiscard]] std::filesystem::path platformSupportRoot();

} // namespace kesto
