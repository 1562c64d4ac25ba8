#pragma once

#include <filesystem>

#include "agent/job_history.hpp"
#include "storage/signing_history.hpp"

namespace kesto {

// The signing history in its file; a failure to write it is logged to standard error, never
// passed to signing.
class HistoryFile : public JobHistory {
public:
    explicit HistoryFile(std::filesystem::path directory, HistoryLimits limits = {})
        : history_(std::move(directory), limits) {}

    void record(const HistoryEntry& line) noexcept override;

private:
    SigningHistory history_;
};

} // namespace kesto
