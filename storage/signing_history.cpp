/*
 * Keeps a signing history as JSON lines in a private folder, one line per recorded step, so one
 * job may span several lines and files. Appending repairs a torn tail, rotates the current file by
 * size or age, then writes and flushes. Reading goes through the files from oldest to newest,
 * merges the lines that share a job id, and returns the entries newest first. Damaged lines and
 * unreadable files are reported in the result instead of stopping the read. Encoding and decoding
 * must stay in step: an empty field is left out when written and comes back empty.
 */
#include "storage/signing_history.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/failure.hpp"
#include "storage/file_descriptor.hpp"
#include "storage/full_sync.hpp"
#include "storage/private_directory.hpp"

namespace kesto {
namespace {

namespace fs = std::filesystem;

constexpr const char* currentName = "history.jsonl";
// Where older versions set aside a file they could not read; read, never written.
constexpr const char* setAsideName = "history.corrupt.jsonl";
// The file's start is read to learn its age; a longer line is no line of ours.
constexpr std::size_t maximumLineLength = 64 * 1024;

// A higher index means an older file: history.1.jsonl is the one rotated out last.
fs::path rotatedName(const fs::path& directory, int index) {
    return directory / ("history." + std::to_string(index) + ".jsonl");
}

// A missing key and an empty string give the same result, so callers test for empty only; a value
// of another type, null included, throws.
std::string text(const Json& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end()) {
        return {};
    }
    if (!found->is_string()) {
        throw DecodingError(std::string("wrong type for ") + key);
    }
    return found->get<std::string>();
}

// Absent is fine, malformed is not: a date that cannot be parsed rejects the whole line instead of
// passing for a missing one.
std::optional<Date> moment(const Json& json, const char* key) {
    const auto value = text(json, key);
    if (value.empty()) {
        return std::nullopt;
    }
    const auto date = parseInternetDate(value);
    if (!date) {
        throw DecodingError(std::string("malformed date in ") + key);
    }
    return date;
}

// A line's text as one history entry; throws DecodingError.
HistoryEntry parseLine(std::string_view line) {
    return historyEntryFromJSON(parseJSON(line));
}

// Why a file could not be read, for the person who reads the history.
struct Unreadable {
    std::string reason;
};

// Unreadable does not derive from std::exception, so a handler for that type lets it through; read
// catches it by its own type.
[[noreturn]] void unreadable(const fs::path& path, const std::string& why) {
    throw Unreadable{path.string() + ": " + why};
}

// Call it straight after the failed system call, before anything else can change errno.
[[noreturn]] void unreadableForErrno(const fs::path& path) {
    unreadable(path, std::generic_category().message(errno));
}

// The bytes of a regular file, never through a link; nothing when it does not exist. Throws
// Unreadable.
std::optional<std::string> readWhole(const fs::path& path, std::uint64_t limit) {
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from hanging on a
    // named pipe before the file type is checked.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        if (errno == ELOOP) {
            unreadable(path, "ссылка вместо файла");
        }
        unreadableForErrno(path);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        unreadableForErrno(path);
    }
    if (!S_ISREG(status.st_mode)) {
        unreadable(path, "не обычный файл");
    }
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(status.st_size) > limit) {
        unreadable(path, "больше " + std::to_string(limit) + " байт");
    }
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto count =
            ::pread(file.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            unreadableForErrno(path);
        }
        // The file became shorter after fstat; the resize below drops the part that was never
        // filled.
        if (count == 0) {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    bytes.resize(done);
    return bytes;
}

// Cuts a torn last line off, so that the next line starts on a line of its own.
void cutTornTail(int fd, off_t& size, const fs::path& path, const HistoryWarning& warn) {
    // Searches backwards in 4096-byte chunks for the last newline; end is the length to keep. For
    // the 6 bytes "abc\nde" the newline is at 3, so end becomes 4 and 2 bytes go. The caller
    // passes only a size above zero.
    off_t end = size;
    char chunk[4096];
    while (end > 0) {
        const auto start = std::max<off_t>(0, end - static_cast<off_t>(sizeof chunk));
        const auto length = static_cast<std::size_t>(end - start);
        if (::pread(fd, chunk, length, start) != static_cast<ssize_t>(length)) {
            throw fileError("cannot read history file", path);
        }
        const std::string_view read(chunk, length);
        // Only the first chunk read touches the end of the file; a newline there means the last
        // line is whole and nothing is cut.
        if (end == size && read.back() == '\n') {
            return;
        }
        if (const auto newline = read.rfind('\n'); newline != std::string_view::npos) {
            end = start + static_cast<off_t>(newline) + 1;
            break;
        }
        // No newline in this chunk, so the torn line began earlier. If none turns up at all, end
        // reaches 0 and the file is emptied.
        end = start;
    }
    if (::ftruncate(fd, end) != 0) {
        throw fileError("cannot truncate history file", path);
    }
    if (warn) {
        warn("история подписей: оборванная последняя строка (" + std::to_string(size - end) +
             " байт) удалена из " + path.string());
    }
    // Updated last because the warning needs the old size; the caller goes on with the new one.
    size = end;
}

// When a file began, from the first of its first lines that carries a time (older versions
// wrote lines without one); nothing when none does.
std::optional<Date> startedAt(int fd) {
    std::string bytes(maximumLineLength, '\0');
    const auto count = ::pread(fd, bytes.data(), bytes.size(), 0);
    if (count <= 0) {
        return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(count));
    std::string_view rest(bytes);
    // Only lines closed by a newline within the bytes read are tried, so a line cut off by the end
    // of the buffer is not parsed.
    for (auto newline = rest.find('\n'); newline != std::string_view::npos;
         newline = rest.find('\n')) {
        try {
            if (const auto at = firstSeen(parseLine(rest.substr(0, newline)))) {
                return at;
            }
        } catch (const std::exception&) {
            // A damaged line tells no time; the next may.
        }
        rest.remove_prefix(newline + 1);
    }
    return std::nullopt;
}

} // namespace

Json toJSON(const HistoryEntry& entry) {
    Json json = Json::object();
    if (entry.jobId) {
        json["jobId"] = entry.jobId->lower();
    }
    const auto put = [&json](const char* key, const std::string& value) {
        if (!value.empty()) {
            json[key] = value;
        }
    };
    const auto putDate = [&json](const char* key, const std::optional<Date>& value) {
        if (value) {
            json[key] = formatInternetDate(*value);
        }
    };
    put("account", entry.account);
    put("deviceId", entry.deviceId);
    // Written when either half is known, so the object can hold one empty string, which decodes as
    // absent.
    if (!entry.certificateSubject.empty() || !entry.certificateThumbprint.empty()) {
        json["certificate"] = {{"subject", entry.certificateSubject},
                               {"thumbprint", entry.certificateThumbprint}};
    }
    put("sha256", entry.sha256);
    if (entry.size) {
        json["size"] = *entry.size;
    }
    put("documentKind", entry.documentKind);
    putDate("receivedAt", entry.receivedAt);
    putDate("signedAt", entry.signedAt);
    putDate("deliveredAt", entry.deliveredAt);
    putDate("failedAt", entry.failedAt);
    putDate("pausedAt", entry.pausedAt);
    // An outcome this code does not know is written back with its original word, so decoding and
    // encoding again loses nothing.
    json["outcome"] = entry.outcome == HistoryOutcome::unknown
                          ? entry.unknownOutcome
                          : std::string(outcomeWord(entry.outcome));
    put("failure", entry.failure);
    put("pause", entry.pause);
    return json;
}

HistoryEntry historyEntryFromJSON(const Json& json) {
    if (!json.is_object()) {
        throw DecodingError("history line is not an object");
    }
    HistoryEntry entry;
    if (const auto id = text(json, "jobId"); !id.empty()) {
        entry.jobId = Uuid::parse(id);
        // A non-empty id that does not parse rejects the line; otherwise the entry would pass for
        // one without a job and never merge.
        if (!entry.jobId) {
            throw DecodingError("malformed UUID in jobId");
        }
    }
    entry.account = text(json, "account");
    entry.deviceId = text(json, "deviceId");
    if (const auto certificate = json.find("certificate"); certificate != json.end()) {
        if (!certificate->is_object()) {
            throw DecodingError("wrong type for certificate");
        }
        entry.certificateSubject = text(*certificate, "subject");
        entry.certificateThumbprint = text(*certificate, "thumbprint");
    }
    entry.sha256 = text(json, "sha256");
    if (const auto size = json.find("size"); size != json.end()) {
        // Negative and fractional numbers are refused: 5 passes, -5 and 5.5 throw.
        if (!size->is_number_unsigned()) {
            throw DecodingError("wrong type for size");
        }
        entry.size = size->get<std::uint64_t>();
    }
    entry.documentKind = text(json, "documentKind");
    entry.receivedAt = moment(json, "receivedAt");
    entry.signedAt = moment(json, "signedAt");
    entry.deliveredAt = moment(json, "deliveredAt");
    entry.failedAt = moment(json, "failedAt");
    entry.pausedAt = moment(json, "pausedAt");
    const auto outcome = text(json, "outcome");
    // The outcome is the one field a line must have.
    if (outcome.empty()) {
        throw DecodingError("no outcome");
    }
    entry.outcome = outcomeFromWord(outcome);
    if (entry.outcome == HistoryOutcome::unknown) {
        entry.unknownOutcome = outcome;
    }
    entry.failure = text(json, "failure");
    entry.pause = text(json, "pause");
    return entry;
}

// Takes the earliest of the five times, whatever their order: received at 10:00 and signed at
// 10:02 gives 10:00. Rotation by age, the check in append and the sorting in read all rely on it.
std::optional<Date> firstSeen(const HistoryEntry& entry) {
    std::optional<Date> first;
    for (const auto& at :
         {entry.receivedAt, entry.signedAt, entry.deliveredAt, entry.failedAt, entry.pausedAt}) {
        if (at && (!first || *at < *first)) {
            first = at;
        }
    }
    return first;
}

// Fields already set in entry win and later only fills gaps, while the outcome moves to the
// greater enumerator. The order of HistoryOutcome's enumerators therefore decides the result, and
// reordering them changes how jobs merge.
void mergeHistory(HistoryEntry& entry, const HistoryEntry& later) {
    const auto fill = [](auto& member, const auto& value) {
        // Strings count as unset when empty, the other members when they hold no value; the
        // compile-time branch is needed because a string cannot be negated.
        if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
            if (member.empty()) {
                member = value;
            }
        } else if (!member) {
            member = value;
        }
    };
    fill(entry.jobId, later.jobId);
    fill(entry.account, later.account);
    fill(entry.deviceId, later.deviceId);
    fill(entry.certificateSubject, later.certificateSubject);
    fill(entry.certificateThumbprint, later.certificateThumbprint);
    fill(entry.sha256, later.sha256);
    fill(entry.size, later.size);
    fill(entry.documentKind, later.documentKind);
    fill(entry.receivedAt, later.receivedAt);
    fill(entry.signedAt, later.signedAt);
    fill(entry.deliveredAt, later.deliveredAt);
    fill(entry.failedAt, later.failedAt);
    fill(entry.pausedAt, later.pausedAt);
    fill(entry.failure, later.failure);
    fill(entry.pause, later.pause);
    if (later.outcome > entry.outcome) {
        entry.outcome = later.outcome;
        // Moves together with the outcome, so the stored word belongs to the outcome that won.
        entry.unknownOutcome = later.unknownOutcome;
    }
}

SigningHistory::SigningHistory(fs::path directory, HistoryLimits limits)
    : directory_(std::move(directory)), limits_(limits) {}

fs::path SigningHistory::current() const {
    return directory_ / currentName;
}

void SigningHistory::rotate() {
    std::error_code ignored;
    // Frees the highest slot, then shifts from the top down so that no file overwrites one not yet
    // moved. With three kept files: 3 is removed, 2 becomes 3, 1 becomes 2, and the current file
    // becomes 1. Errors are ignored here because a slot may well be empty.
    fs::remove(rotatedName(directory_, limits_.keptFiles), ignored);
    for (int index = limits_.keptFiles - 1; index >= 1; --index) {
        fs::rename(rotatedName(directory_, index), rotatedName(directory_, index + 1), ignored);
    }
    if (limits_.keptFiles > 0) {
        // Unlike the shifts above, this throws on failure, so append stops instead of carrying on
        // as if the file had been rotated.
        fs::rename(current(), rotatedName(directory_, 1));
    } else {
        fs::remove(current());
    }
}

void SigningHistory::append(const HistoryEntry& line, const HistoryWarning& warn) {
    if (!firstSeen(line)) {
        // Without a time the line could keep its file from ever rotating by age.
        throw std::invalid_argument("history line without a time");
    }
    // Encoded first: a line that cannot be written changes no file.
    const auto bytes = toJSON(line).dump() + "\n";
    privateDirectory(directory_);
    const auto path = current();
    // Runs at most twice: the second round, after a rotation, opens a fresh file and skips the
    // rotation check.
    for (int attempt = 0;; ++attempt) {
        // Reading is needed for the tail and age checks on the same descriptor; O_APPEND puts the
        // write at the end of the file whatever was cut before.
        Descriptor file(::open(
            path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
        if (file.get() < 0) {
            if (errno == ELOOP) {
                // A link in the file's place: no history of ours, and nothing to write through.
                throw SignerFailure("LOCAL_STORAGE_FAILED");
            }
            throw fileError("cannot open history file", path);
        }
        struct stat status {};
        if (::fstat(file.get(), &status) != 0) {
            throw fileError("cannot read history file", path);
        }
        // Comes before any cut or write, so a file of another user or a special file is left
        // untouched.
        if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
            throw SignerFailure("LOCAL_STORAGE_FAILED");
        }
        off_t size = status.st_size;
        // Has to precede the write, or the new line would be glued to the torn one and both would
        // be lost to the parser.
        if (size > 0) {
            cutTornTail(file.get(), size, path, warn);
        }
        if (size > 0 && attempt == 0) {
            const auto started = startedAt(file.get());
            // Size alone decides when no early line carries a time. The check precedes the write,
            // so a file just under the limit still takes one more line.
            if (static_cast<std::uint64_t>(size) >= limits_.fileBytes ||
                (started && *started < now() - limits_.fileAge)) {
                rotate();
                continue;
            }
        }
        writeAll(file.get(), bytes.data(), bytes.size(), "cannot write history file", path);
        if (fullSync(file.get()) != 0) {
            throw fileError("cannot flush history file", path);
        }
        // The file may be new, and its directory entry needs a flush of its own to survive a
        // crash.
        if (size == 0) {
            flushDirectory(directory_);
        }
        return;
    }
}

HistoryContents SigningHistory::read(const HistoryWarning& warn) const {
    HistoryContents contents;
    auto& entries = contents.entries;
    {
        // Opened only to tell a missing folder, which is an empty history, from one that cannot be
        // opened, which is reported. The descriptor closes with this block.
        Descriptor folder(
            ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0) {
            if (errno != ENOENT) {
                contents.unreadable.push_back(directory_.string() + ": " +
                                              std::generic_category().message(errno));
            }
            return contents;
        }
    }
    // Maps a job id to an index in entries; a pointer or reference would dangle once the vector
    // grows.
    std::map<std::string, std::size_t> byJob;
    // A file exceeds the rotation size by at most one line.
    const auto limit = limits_.fileBytes + maximumLineLength + 1;
    // Oldest first, so that a job's lines merge in the order they were written.
    std::vector<fs::path> files{directory_ / setAsideName};
    for (int index = limits_.keptFiles; index >= 1; --index) {
        files.push_back(rotatedName(directory_, index));
    }
    files.push_back(current());
    for (const auto& path : files) {
        std::optional<std::string> bytes;
        try {
            bytes = readWhole(path, limit);
        } catch (const Unreadable& failure) {
            contents.unreadable.push_back(failure.reason);
            continue;
        }
        if (!bytes) {
            continue;
        }
        std::string_view rest(*bytes);
        std::size_t number = 0;
        while (!rest.empty()) {
            // Damaged lines count too, so the number in a warning matches the line's place in the
            // file.
            ++number;
            const auto newline = rest.find('\n');
            const bool torn = newline == std::string_view::npos;
            const auto line = rest.substr(0, torn ? rest.size() : newline);
            // Advances before parsing, so skipping a bad line cannot loop on it forever.
            rest.remove_prefix(torn ? rest.size() : newline + 1);
            HistoryEntry entry;
            try {
                // Text without a closing newline is rejected even if it would parse. Reading
                // leaves it in the file; the next append cuts it from the current one.
                if (torn) {
                    throw DecodingError("torn");
                }
                entry = parseLine(line);
            } catch (const std::exception&) {
                ++contents.skippedLines;
                if (warn) {
                    warn(
                        "история подписей: " +
                        std::string(torn ? "оборванная последняя строка" : "повреждённая строка ") +
                        (torn ? "" : std::to_string(number)) + " файла " + path.string() +
                        " пропущена");
                }
                continue;
            }
            // Without an id there is nothing to match on, so each such line stays an entry of its
            // own.
            if (!entry.jobId) {
                entries.push_back(std::move(entry));
                continue;
            }
            // entries.size() is the index the entry gets if it is new; a known job keeps its first
            // index and the line is merged there.
            const auto [found, added] = byJob.try_emplace(entry.jobId->upper(), entries.size());
            if (added) {
                entries.push_back(std::move(entry));
            } else {
                mergeHistory(entries[found->second], entry);
            }
        }
    }
    // Runs after all files are merged, because the failure code may stand on a later line than the
    // first failed outcome.
    for (auto& entry : entries) {
        // No failure code was ever written: the signing never ended.
        if (entry.outcome == HistoryOutcome::failed && entry.failure.empty()) {
            entry.outcome = HistoryOutcome::interrupted;
        }
    }
    // Newest first by each job's earliest time; equal times keep the order in which they were
    // read, and entries without a time compare as a default Date.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return firstSeen(a).value_or(Date{}) > firstSeen(b).value_or(Date{});
    });
    return contents;
}

void SigningHistory::clear() {
    std::error_code missing;
    fs::directory_iterator files(directory_, missing);
    // No folder means no history, so there is nothing to clear and no error.
    if (missing == std::errc::no_such_file_or_directory) {
        return;
    }
    if (missing) {
        throw fs::filesystem_error("cannot list history folder", directory_, missing);
    }
    // Removes everything in the folder, not just the history's own names; the folder itself stays.
    for (const auto& file : files) {
        fs::remove_all(file.path());
    }
    // Makes the removals durable, so that deleted files do not reappear after a crash.
    flushDirectory(directory_);
}

} // namespace kesto
