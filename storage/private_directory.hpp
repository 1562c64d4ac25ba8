#pragma once

#include <filesystem>

namespace kesto {

// Creates the directory (and missing parents) with permissions 0700, or adopts an existing one,
// and makes sure it is a real directory of the current user, closed to everybody else, below
// folders that only root or the user can change. Creation failures throw std::system_error;
// the checks throw "LOCAL_STORAGE_FAILED".
void privateDirectory(const std::filesystem::path& path);

// Where the platform keeps per-user application data; supportDirectory creates what is missing.
// Failures throw std::system_error.
[[nodiscard]] std::filesystem::path platformSupportRoot();

// The application's private support directory, "KESTO Signer" under the platform's root.
[[nodiscard]] std::filesystem::path supportDirectory();

} // namespace kesto
