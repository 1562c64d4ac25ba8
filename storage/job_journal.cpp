#include "storage/job_journal.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/failure.hpp"
#include "storage/private_directory.hpp"
#include "storage/sealed_box.hpp"

namespace kesto {
namespace {

// Largest journal file that is read back.
constexpr std::size_t maximumFileSize = 16 * 1024 * 1024;

std::filesystem::filesystem_error fileError(const std::string& what,
                                            const std::filesystem::path& path) {
    return {what, path, std::error_code(errno, std::generic_category())};
}

class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return fd_; }
    int close() noexcept {
        const int status = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return status;
    }

private:
    int fd_;
};

void writeAll(int fd, const Bytes& bytes, const std::filesystem::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            throw fileError("cannot write journal file", path);
        }
        done += static_cast<std::size_t>(count);
    }
}

// The whole file, refusing anything over the size limit without reading all of it.
Bytes readFile(const std::filesystem::path& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        throw fileError("cannot open journal file", path);
    }
    Bytes bytes;
    if (struct stat status{}; ::fstat(file.get(), &status) == 0 && status.st_size > 0) {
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

// Flushes the directory so that a rename in it survives a crash; best effort.
void flushDirectory(const std::filesystem::path& directory) noexcept {
    Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        (void)::fsync(fd.get());
    }
}

template <class Record> Record decodeSealed(const Bytes& key, const std::filesystem::path& path) {
    auto plaintext = open(key, readFile(path));
    WipeOnExit wipePlaintext(plaintext);
    return fromJSON<Record>(parseJSON(plaintext), JsonForm::local);
}

} // namespace

JobJournal::JobJournal(const std::filesystem::path& root, const Connection& connection)
    : directory_(root / connection.id.upper()), key_(connection.journalKey) {
    try {
        privateDirectory(directory_);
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
    std::string temporary = (directory_ / ".journal-XXXXXX").string();
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) {
        throw fileError("cannot create temporary journal file", directory_);
    }
    bool renamed = false;
    try {
        writeAll(file.get(), sealed, temporary);
        // The data must be on disk before the rename makes it the record.
        if (::fsync(file.get()) != 0) {
            throw fileError("cannot flush journal file", temporary);
        }
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            throw fileError("cannot replace journal file", target);
        }
        renamed = true;
        if (::fchmod(file.get(), 0600) != 0) {
            throw SignerFailure("LOCAL_STORAGE_FAILED");
        }
        if (::fsync(file.get()) != 0) {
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
    return decodeSealed<SigningJob>(key_, path(id, jobSuffix));
}

SigningResult JobJournal::readResult(const Uuid& id) const {
    return decodeSealed<SigningResult>(key_, path(id, resultSuffix));
}

std::vector<SigningJob> JobJournal::jobs() const {
    std::vector<SigningJob> jobs;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
        const auto name = entry.path().filename();
        if (name.extension() != jobSuffix) {
            continue;
        }
        const auto id = Uuid::parse(name.stem().string());
        if (!id) {
            throw SignerFailure("LOCAL_STORAGE_FAILED");
        }
        jobs.push_back(readJob(*id));
    }
    return jobs;
}

std::optional<SigningResult> JobJournal::result(const Uuid& id) const {
    if (!std::filesystem::exists(path(id, resultSuffix))) {
        return std::nullopt;
    }
    return readResult(id);
}

void JobJournal::erase(const Uuid& id) {
    std::filesystem::remove(path(id, resultSuffix));
    std::filesystem::remove(path(id, jobSuffix));
}

void JobJournal::removeAll() {
    // remove_all treats a missing directory as done; here it is an error like any other.
    if (!std::filesystem::exists(std::filesystem::symlink_status(directory_))) {
        throw std::filesystem::filesystem_error(
            "cannot remove journal directory", directory_,
            std::make_error_code(std::errc::no_such_file_or_directory));
    }
    std::filesystem::remove_all(directory_);
}

std::filesystem::path JobJournal::path(const Uuid& id, std::string_view suffix) const {
    return directory_ / (id.upper() + std::string(suffix));
}

} // namespace kesto
