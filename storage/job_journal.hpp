#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/records.hpp"
#include "storage/private_directory.hpp"

namespace kesto {

inline constexpr std::string_view jobSuffix = ".job";
inline constexpr std::string_view resultSuffix = ".result";

// A journal entry that cannot be read back as the record its name promises: a file that does
// not open or decode, a record of another job, a name that is not the upper-case job id, or
// anything but a regular file. Carries the entry's path so that it can be set aside.
class UnreadableJournalEntry : public SignerFailure {
public:
    explicit UnreadableJournalEntry(std::filesystem::path path)
        : SignerFailure("LOCAL_STORAGE_FAILED"), path_(std::move(path)) {}

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// Sealed (AES-256-GCM) files per leased job and per result, in a private directory named after
// the connection, so that nothing is lost between leasing a job and delivering its outcome.
// File-system failures throw std::filesystem::filesystem_error, a file that does not open under
// the key AuthenticationError (storage/sealed_box.hpp), a bad record DecodingError, and the
// checks of this store "LOCAL_STORAGE_FAILED".
class JobJournal {
public:
    // Creates `root`/<connection id> privately when missing and removes the temporary files a
    // write interrupted by a crash left behind.
    JobJournal(const std::filesystem::path& root, const Connection& connection);
    ~JobJournal();
    JobJournal(const JobJournal&) = delete;
    JobJournal& operator=(const JobJournal&) = delete;

    void write(const SigningJob& job, const Uuid& id, std::string_view suffix);
    void write(const SigningResult& result, const Uuid& id, std::string_view suffix);

    // A record of another job is a DecodingError.
    [[nodiscard]] SigningJob readJob(const Uuid& id) const;
    [[nodiscard]] SigningResult readResult(const Uuid& id) const;

    // Every stored job, in listing order; the first unreadable entry fails the whole call with
    // UnreadableJournalEntry.
    [[nodiscard]] std::vector<SigningJob> jobs() const;
    // The job's stored result, or nothing when it has none; UnreadableJournalEntry when its
    // entry cannot be read.
    [[nodiscard]] std::optional<SigningResult> result(const Uuid& id) const;
    // Renames an entry of the journal to a hidden name no listing reads, keeping it for
    // diagnosis; returns the new path.
    std::filesystem::path setAside(const std::filesystem::path& entry);
    // Removes the job's result file, then its job file.
    void erase(const Uuid& id);
    // Removes the whole directory.
    void removeAll();

    const std::filesystem::path& directory() const noexcept { return directory_; }

    // Whether this journal is still what opening one for `connection` below `root` would give,
    // so that it can stay open: the same directory and key, and the directory, checked through
    // the descriptors it keeps, still there and private.
    [[nodiscard]] bool stillOpenFor(const std::filesystem::path& root,
                                    const Connection& connection) const;

private:
    void writeSealed(std::string json, const Uuid& id, std::string_view suffix);
    [[nodiscard]] std::filesystem::path path(const Uuid& id, std::string_view suffix) const;

    std::filesystem::path directory_;
    std::optional<PrivateDirectory> folder_;
    Bytes key_;
};

} // namespace kesto
