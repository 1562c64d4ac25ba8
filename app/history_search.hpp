#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "storage/signing_history.hpp"

namespace kesto {

// The SHA-256 of a file's content as 64 lower-case hex digits, read piece by piece; the value
// the history holds for a document. Throws std::filesystem::filesystem_error.
[[nodiscard]] std::string fileSha256(const std::filesystem::path& path);

// The entries of a document with that SHA-256 (any letter case).
[[nodiscard]] std::vector<HistoryEntry> withDigest(const std::vector<HistoryEntry>& entries,
                                                   const std::string& sha256);
// The entry of that job, or nothing.
[[nodiscard]] std::vector<HistoryEntry> withJob(const std::vector<HistoryEntry>& entries,
                                                const Uuid& job);

} // namespace kesto
