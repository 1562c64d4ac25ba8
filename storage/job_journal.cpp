#include "storage/job_journal.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/failure.hpp"
#include "core/random.hpp"
#include "storage/file_descriptor.hpp"
#include "storage/full_sync.hpp"
#include "storage/private_directory.hpp"
#include "storage/sealed_box.hpp"

namespace kesto {
namespace {

// Largest journal file that is read back.
constexpr std::size_t maximumFileSize = 16 * 1024 * 1024;

// The whole file, refusing anything over the size limit without reading all of it. Only a
// regular file is read: a link is not followed and a FIFO cannot block the open.
Bytes readFile(const std::filesystem::path& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) {
        throw fileError("cannot open journal file", path);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        throw fileError("cannot read journal file", path);
    }
    if (!S_ISREG(status.st_mode)) {
        throw SignerFailure("LOCAL_STORAGE_FAILED");
    }
    Bytes bytes;
    if (status.st_size > 0) {
        bytes.reserve(
            std::min<std::size_t>(static_cast<std::size_t>(status.st_size), maximumFileSize + 1));
    }
    std::uint8_t chunk[65536];
    for (;;) {
        const auto count = ::read(file.get(), chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throw fileError("cannot read journal file", path);
        }
        if (count == 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), chunk, chunk + count);
        if (bytes.size() > maximumFileSize) {
            throw SignerFailure("LOCAL_STORAGE_FAILED");
        }
    }
}

const Uuid& idOf(const SigningJob& job) {
    return job.id;
}

const Uuid& idOf(const SigningResult& result) {
    return result.jobId;
}

// The record must be the one of the job the file is named after: an older record of another
// job copied into its place would otherwise be handed in, and this job's erased.
template <class Record>
Record decodeSealed(const Bytes& key, const std::filesystem::path& path, const Uuid& id) {
    auto plaintext = open(key, readFile(path));
    WipeOnExit wipePlaintext(plaintext);
    auto record = fromJSON<Record>(parseJSON(plaintext), JsonForm::local);
    if (idOf(record) != id) {
        throw DecodingError("journal record of another job");
    }
    return record;
}

template <class Record>
Record decodeEntry(const Bytes& key, const std::filesystem::path& path, const Uuid& id) {
    try {
        return decodeSealed<Record>(key, path, id);
    } catch (...) {
        std::throw_with_nested(UnreadableJournalEntry(path));
    }
}

std::filesystem::path journalDirectory(const std::filesystem::path& root,
                                       const Connection& connection) {
    return root / connection.id.upper();
}

// Deliveries go by these entries; those not named as the journal writes them are unreadable.
bool isJobEntry(const std::filesystem::path& path) {
    return path.extension() == jobSuffix;
}

constexpr std::string_view temporaryPrefix = ".journal-";
constexpr std::string_view asidePrefix = ".unreadable-";

bool isRegularFile(const std::filesystem::path& path) {
    return std::filesystem::symlink_status(path).type() == std::filesystem::file_type::regular;
}

// A ".result" the journal wrote (named after the upper-case job id) whose ".job" is gone.
bool isLoneResult(const std::filesystem::path& path) {
    if (path.extension() != resultSuffix) {
        return false;
    }
    const auto stem = path.stem().string();
    const auto id = Uuid::parse(stem);
    auto job = path;
    job.replace_extension(jobSuffix);
    return id && id->upper() == stem &&
           !std::filesystem::exists(std::filesystem::symlink_status(job));
}

// What a kill left behind: temporaries of interrupted writes, and results of interrupted
// erasures, which are never handed in. A finished file of a job is never one of them.
void removeLeftovers(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> leftovers;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const auto& path = entry.path();
        if ((path.filename().string().starts_with(temporaryPrefix) || isLoneResult(path)) &&
            isRegularFile(path)) {
            leftovers.push_back(path);
        }
    }
    for (const auto& path : leftovers) {
        std::filesystem::remove(path);
    }
}

} // namespace

JobJournal::JobJournal(const std::filesystem::path& root, const Connection& connection)
    : directory_(journalDirectory(root, connection)), key_(connection.journalKey) {
    try {
        folder_.emplace(directory_);
        removeLeftovers(directory_);
    } catch (...) {
        wipe(key_);
        throw;
    }
}

JobJournal::~JobJournal() {
    wipe(key_);
}

void JobJournal::write(const SigningJob& job, const Uuid& id, std::string_view suffix) {
    writeSealed(toJSON(job).dump(), id, suffix);
}

void JobJournal::write(const SigningResult& result, const Uuid& id, std::string_view suffix) {
    writeSealed(toJSON(result).dump(), id, suffix);
}

void JobJournal::writeSealed(std::string json, const Uuid& id, std::string_view suffix) {
    WipeOnExit wipeJson(json);
    const auto sealed = seal(key_, json);
    const auto target = path(id, suffix);

    // mkstemp creates the file with permissions 0600 and an unpredictable name; the leading
    // dot keeps it out of every name pattern the journal reads.
    std::string temporary = (directory_ / (std::string(temporaryPrefix) + "XXXXXX")).string();
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) {
        throw fileError("cannot create temporary journal file", directory_);
    }
    bool renamed = false;
    try {
        writeAll(file.get(), sealed.data(), sealed.size(), "cannot write journal file", temporary);
        // The data must be on disk before the rename makes it the record.
        if (fullSync(file.get()) != 0) {
            throw fileError("cannot flush journal file", temporary);
        }
        passed(JournalStep::temporaryWritten);
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            throw fileError("cannot replace journal file", target);
        }
        renamed = true;
        passed(JournalStep::renamed);
        if (::fchmod(file.get(), 0600) != 0) {
            throw SignerFailure("LOCAL_STORAGE_FAILED");
        }
        if (fullSync(file.get()) != 0) {
            throw fileError("cannot flush journal file", target);
        }
        if (file.close() != 0) {
            throw fileError("cannot close journal file", target);
        }
    } catch (...) {
        if (!renamed) {
            ::unlink(temporary.c_str());
        }
        throw;
    }
    flushDirectory(directory_);
}

SigningJob JobJournal::readJob(const Uuid& id) const {
    return decodeSealed<SigningJob>(key_, path(id, jobSuffix), id);
}

SigningResult JobJournal::readResult(const Uuid& id) const {
    return decodeSealed<SigningResult>(key_, path(id, resultSuffix), id);
}

std::vector<SigningJob> JobJournal::jobs() const {
    std::vector<SigningJob> jobs;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
        const auto name = entry.path().filename();
        if (!isJobEntry(name)) {
            continue;
        }
        // Written only under the upper-case id: any other spelling is no file of the journal's.
        const auto id = Uuid::parse(name.stem().string());
        if (!id || entry.path() != path(*id, jobSuffix)) {
            throw UnreadableJournalEntry(entry.path());
        }
        jobs.push_back(decodeEntry<SigningJob>(key_, entry.path(), *id));
    }
    return jobs;
}

std::optional<SigningResult> JobJournal::result(const Uuid& id) const {
    const auto file = path(id, resultSuffix);
    if (!std::filesystem::exists(std::filesystem::symlink_status(file))) {
        return std::nullopt;
    }
    return decodeEntry<SigningResult>(key_, file, id);
}

std::filesystem::path JobJournal::setAside(const std::filesystem::path& entry) {
    const auto asideOf = [&](const std::filesystem::path& file) {
        return directory_ / (std::string(asidePrefix) + file.filename().string() + "-" +
                             toHex(randomBytes(4), false));
    };
    // Left behind, the result of an unreadable job would be removed as a lone result on the
    // next opening; it goes aside first, so that a kill in between leaves the job to be found
    // unreadable again.
    if (entry.extension() == jobSuffix) {
        auto result = entry;
        result.replace_extension(resultSuffix);
        if (std::filesystem::exists(std::filesystem::symlink_status(result))) {
            std::filesystem::rename(result, asideOf(result));
            flushDirectory(directory_);
            passed(JournalStep::resultSetAside);
        }
    }
    const auto aside = asideOf(entry);
    std::filesystem::rename(entry, aside);
    flushDirectory(directory_);
    return aside;
}

void JobJournal::erase(const Uuid& id) {
    // The job first: a lone result is never handed in, while a lone job would be handed in as
    // failed after the service accepted its outcome. The flush keeps that order on disk.
    if (std::filesystem::remove(path(id, jobSuffix))) {
        flushDirectory(directory_);
        passed(JournalStep::jobRemoved);
    }
    std::filesystem::remove(path(id, resultSuffix));
}

void JobJournal::removeAll() {
    // remove_all treats a missing directory as done; here it is an error like any other.
    if (!std::filesystem::exists(std::filesystem::symlink_status(directory_))) {
        throw std::filesystem::filesystem_error(
            "cannot remove journal directory", directory_,
            std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // Jobs first, as in erase: a kill part-way through leaves whole pairs and lone results.
    std::vector<std::filesystem::path> jobFiles;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
        if (isJobEntry(entry.path())) {
            jobFiles.push_back(entry.path());
        }
    }
    for (const auto& file : jobFiles) {
        std::filesystem::remove_all(file);
    }
    if (!jobFiles.empty()) {
        flushDirectory(directory_);
        passed(JournalStep::jobsRemoved);
    }
    std::filesystem::remove_all(directory_);
}

bool JobJournal::stillOpenFor(const std::filesystem::path& root,
                              const Connection& connection) const {
    return directory_ == journalDirectory(root, connection) && key_ == connection.journalKey &&
           folder_->unchanged();
}

std::filesystem::path JobJournal::path(const Uuid& id, std::string_view suffix) const {
    return directory_ / (id.upper() + std::string(suffix));
}

void JobJournal::passed(JournalStep step) const {
    if (stepHook_) {
        stepHook_(step);
    }
}

std::size_t pendingJobCount(const std::filesystem::path& root, const Connection& connection) {
    std::error_code error;
    std::size_t count = 0;
    std::filesystem::directory_iterator entry(journalDirectory(root, connection), error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        if (isJobEntry(entry->path())) {
            ++count;
        }
    }
    return count;
}

} // namespace kesto
