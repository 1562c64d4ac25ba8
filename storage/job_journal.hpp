#pragma once

#include <filesystem>
#include <functional>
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

// The points between two steps of a journal operation where a kill can land.
enum class JournalStep {
    temporaryWritten, // write: the new content is on disk, not yet under its name
    renamed,          // write: the new content is under its name, the folder not yet flushed
    jobRemoved,       // erase: the ".job" is gone, the ".result" not yet
    jobsRemoved,      // removeAll: every ".job" is gone, the rest not yet
    resultSetAside,   // setAside of a ".job": its ".result" is aside, the ".job" not yet
};

// Sealed (AES-256-GCM) files per leased job and per result, in a private directory named after
// the connection, so that nothing is lost between leasing a job and delivering its outcome.
// File-system failures throw std::filesystem::filesystem_error, a file that does not open under
// the key AuthenticationError (storage/sealed_box.hpp), a bad record DecodingError, and the
// checks of this store "LOCAL_STORAGE_FAILED".
//
// Deliveries go by the ".job" files: a job with a ".result" hands that in, one without is
// handed in as failed, and a ".result" without its ".job" is never handed in. Each step below
// is flushed to disk before the next, so a power loss leaves what a kill at the same point
// leaves. What a kill leaves, and what the next start does with it:
//
//   operation       killed                          next start
//   write ".job"    before the rename               removes the temporary; the job was never
//                                                   signed, its lease runs out on the service
//                   after the rename                ".job" alone: hands it in as failed
//   write ".result" before the rename               ".job" alone: hands it in as failed; a
//                                                   signature just made is dropped, never
//                                                   made again
//                   after the rename                hands the outcome in
//   erase           before the first removal        hands the same outcome in again; the
//                                                   service's 200 or 409 both erase it
//                   between ".job" and ".result"    removes the lone ".result"; nothing is
//                                                   handed in (the service has the outcome)
//   removeAll       while removing ".job" files     hands in the pairs left, unchanged, if the
//                                                   connection is still saved; removes lone
//                                                   ".result" files
//                   after every ".job" is gone      removes the lone ".result" files
//   setAside .job   after its ".result" is aside    the unreadable ".job" stops delivery again
//                                                   and is set aside
//
// An accepted outcome is therefore never followed by a different one, and an outcome the
// service has not accepted is handed in, unless logout dropped the journal on purpose.
class JobJournal {
public:
    // Creates `root`/<connection id> privately when missing and removes what a kill left
    // behind: temporary files of an interrupted write and ".result" files without their ".job".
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
    // diagnosis; a ".job" takes its ".result" along, first. Returns the entry's new path.
    std::filesystem::path setAside(const std::filesystem::path& entry);
    // Removes the job's ".job" file, then its ".result" file.
    void erase(const Uuid& id);
    // Removes every ".job" file, then the whole directory.
    void removeAll();

    // Called at each point of JournalStep as it is passed; tests stop there to see what a kill
    // leaves behind.
    void onStep(std::function<void(JournalStep)> hook) { stepHook_ = std::move(hook); }

    const std::filesystem::path& directory() const noexcept { return directory_; }

    // Whether this journal is still what opening one for `connection` below `root` would give,
    // so that it can stay open: the same directory and key, and the directory, checked through
    // the descriptors it keeps, still there and private.
    [[nodiscard]] bool stillOpenFor(const std::filesystem::path& root,
                                    const Connection& connection) const;

private:
    void writeSealed(std::string json, const Uuid& id, std::string_view suffix);
    [[nodiscard]] std::filesystem::path path(const Uuid& id, std::string_view suffix) const;
    void passed(JournalStep step) const;

    std::filesystem::path directory_;
    std::optional<PrivateDirectory> folder_;
    Bytes key_;
    std::function<void(JournalStep)> stepHook_;
};

// How many jobs the journal of `connection` below `root` holds, leased and not yet handed in:
// every entry a delivery goes by, readable or not. Reads names only: needs no key, creates and
// removes nothing, and a missing or unlistable folder holds none.
[[nodiscard]] std::size_t pendingJobCount(const std::filesystem::path& root,
                                          const Connection& connection);

} // namespace kesto
