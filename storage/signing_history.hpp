#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/date.hpp"
#include "core/history_outcome.hpp"
#include "core/records.hpp"
#include "core/uuid.hpp"

namespace kesto {

// What this computer did with one job. The file holds one line per event of a job, each with
// the members known at that moment; reading merges a job's lines into one entry. Holds no
// document, signature, PIN or credential.
struct HistoryEntry {
    std::optional<Uuid> jobId; // absent for a job refused before its id could be read
    std::string account;       // the phone, all but its last two digits hidden
    std::string deviceId;
    std::string certificateSubject;
    std::string certificateThumbprint;
    std::string sha256; // of the document as received, lower-case hex
    std::optional<std::uint64_t> size;
    std::string documentKind; // the XML root element's name
    std::optional<Date> receivedAt;
    std::optional<Date> signedAt;
    std::optional<Date> deliveredAt;
    std::optional<Date> failedAt; // when signing failed
    std::optional<Date> pausedAt; // when the job paused the connection
    // Received (not finished yet), signed, failed, interrupted (handed in as failed after a
    // signing that never ended) or refused (before signing).
    HistoryOutcome outcome = HistoryOutcome::received;
    std::string unknownOutcome; // the word of an outcome this version does not know
    std::string failure;        // the failure code of a failed or refused job
    std::string pause;          // the first pause reason the job caused

    bool operator==(const HistoryEntry&) const = default;
};

[[nodiscard]] Json toJSON(const HistoryEntry& entry);
// Throws DecodingError when the object is no history line. An outcome this version does not
// know is kept as written.
[[nodiscard]] HistoryEntry historyEntryFromJSON(const Json& json);

// When the job first reached the computer, as far as its entry knows: the earliest of its times.
[[nodiscard]] std::optional<Date> firstSeen(const HistoryEntry& entry);

// Merges a later line of the same job into an entry: members already known stay, the outcome
// moves only forward (in the order of HistoryOutcome).
void mergeHistory(HistoryEntry& entry, const HistoryEntry& later);

// The history's folder below the application's private root (the support directory): beside
// the journals, outliving logouts and new pairings.
[[nodiscard]] inline std::filesystem::path historyDirectory(const std::filesystem::path& root) {
    return root / "history";
}

struct HistoryLimits {
    std::uint64_t fileBytes = 1024 * 1024; // a file this large is rotated
    std::chrono::hours fileAge{24 * 30};   // as is one whose first line is older
    int keptFiles = 6;                     // rotated files kept besides the current
};

// Messages about lines that were skipped or cut off, for the log or the terminal.
using HistoryWarning = std::function<void(const std::string&)>;

// What reading found: every job it could read, how many lines it skipped as damaged, and why
// a file or the folder could not be read at all (then the history is incomplete, never empty).
struct HistoryContents {
    std::vector<HistoryEntry> entries; // newest first, by the earliest of each job's times
    std::size_t skippedLines = 0;
    std::vector<std::string> unreadable;
};

// The signing history: JSON lines appended with a flush to stable storage in a private
// folder, rotated by size and by the age of a file's first line. Every line carries the time
// of its event. A torn last line is cut off before the next append; damaged lines are skipped
// when read and never cause a file to be moved or replaced. A file that older versions set
// aside ("history.corrupt.jsonl") is read with the others and never written.
class SigningHistory {
public:
    explicit SigningHistory(std::filesystem::path directory, HistoryLimits limits = {});

    // Makes the folder private when needed and appends one line, which must carry a time.
    // File-system failures throw std::filesystem::filesystem_error or std::system_error, a
    // foreign folder or file (a link, another owner's) "LOCAL_STORAGE_FAILED".
    void append(const HistoryEntry& line, const HistoryWarning& warn = {});

    // Every job in every file; nothing when there is no history yet. Never throws for a file
    // or a line: what cannot be read is counted or named in the result.
    [[nodiscard]] HistoryContents read(const HistoryWarning& warn = {}) const;

    // Removes every file of the history; the folder stays. Throws what the file system throws.
    void clear();

    const std::filesystem::path& directory() const noexcept { return directory_; }
    [[nodiscard]] std::filesystem::path current() const;
    [[nodiscard]] const HistoryLimits& limits() const noexcept { return limits_; }

private:
    void rotate();

    std::filesystem::path directory_;
    HistoryLimits limits_;
};

} // namespace kesto
