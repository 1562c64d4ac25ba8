#include "storage/signing_history.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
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
constexpr const char* corruptName = "history.corrupt.jsonl";
// The first line is read to learn the file's age; a longer one is no line of ours.
constexpr std::size_t maximumLineLength = 64 * 1024;

fs::path rotatedName(const fs::path& directory, int index) {
    return directory / ("history." + std::to_string(index) + ".jsonl");
}

int outcomeRank(const std::string& outcome) {
    static const std::vector<std::string> order{"received", "signed", "interrupted", "failed",
                                                "refused"};
    const auto found = std::find(order.begin(), order.end(), outcome);
    return found == order.end() ? -1 : static_cast<int>(found - order.begin());
}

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

// The bytes of a regular file, never through a link; nothing when it does not exist.
std::optional<std::string> readWhole(const fs::path& path, std::uint64_t limit) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw fileError("cannot open history file", path);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        throw fileError("cannot read history file", path);
    }
    if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > limit) {
        throw SignerFailure("LOCAL_STORAGE_FAILED");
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
            throw fileError("cannot read history file", path);
        }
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
    off_t end = size;
    char chunk[4096];
    while (end > 0) {
        const auto start = std::max<off_t>(0, end - static_cast<off_t>(sizeof chunk));
        const auto length = static_cast<std::size_t>(end - start);
        if (::pread(fd, chunk, length, start) != static_cast<ssize_t>(length)) {
            throw fileError("cannot read history file", path);
        }
        const std::string_view read(chunk, length);
        if (end == size && read.back() == '\n') {
            return;
        }
        if (const auto newline = read.rfind('\n'); newline != std::string_view::npos) {
            end = start + static_cast<off_t>(newline) + 1;
            break;
        }
        end = start;
    }
    if (::ftruncate(fd, end) != 0) {
        throw fileError("cannot truncate history file", path);
    }
    if (warn) {
        warn("история подписей: оборванная последняя строка (" + std::to_string(size - end) +
             " байт) удалена из " + path.string());
    }
    size = end;
}

// The first line of a non-empty file, or nothing when it is not a history line.
std::optional<HistoryEntry> firstLine(int fd) {
    std::string bytes(maximumLineLength, '\0');
    const auto count = ::pread(fd, bytes.data(), bytes.size(), 0);
    if (count <= 0) {
        return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(count));
    const auto newline = bytes.find('\n');
    if (newline == std::string::npos) {
        return std::nullopt;
    }
    try {
        return parseLine(std::string_view(bytes).substr(0, newline));
    } catch (const std::exception&) {
        return std::nullopt;
    }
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
    put("outcome", entry.outcome);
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
        if (!size->is_number_unsigned()) {
            throw DecodingError("wrong type for size");
        }
        entry.size = size->get<std::uint64_t>();
    }
    entry.documentKind = text(json, "documentKind");
    entry.receivedAt = moment(json, "receivedAt");
    entry.signedAt = moment(json, "signedAt");
    entry.deliveredAt = moment(json, "deliveredAt");
    entry.outcome = text(json, "outcome");
    if (outcomeRank(entry.outcome) < 0) {
        throw DecodingError("unknown outcome");
    }
    entry.failure = text(json, "failure");
    entry.pause = text(json, "pause");
    return entry;
}

std::optional<Date> firstSeen(const HistoryEntry& entry) {
    std::optional<Date> first;
    for (const auto& at : {entry.receivedAt, entry.signedAt, entry.deliveredAt}) {
        if (at && (!first || *at < *first)) {
            first = at;
        }
    }
    return first;
}

void mergeHistory(HistoryEntry& entry, const HistoryEntry& later) {
    const auto fill = [](auto& member, const auto& value) {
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
    fill(entry.failure, later.failure);
    fill(entry.pause, later.pause);
    if (outcomeRank(later.outcome) > outcomeRank(entry.outcome)) {
        entry.outcome = later.outcome;
    }
}

SigningHistory::SigningHistory(fs::path directory, HistoryLimits limits)
    : directory_(std::move(directory)), limits_(limits) {}

fs::path SigningHistory::current() const {
    return directory_ / currentName;
}

void SigningHistory::rotate() {
    std::error_code ignored;
    fs::remove(rotatedName(directory_, limits_.keptFiles), ignored);
    for (int index = limits_.keptFiles - 1; index >= 1; --index) {
        fs::rename(rotatedName(directory_, index), rotatedName(directory_, index + 1), ignored);
    }
    if (limits_.keptFiles > 0) {
        fs::rename(current(), rotatedName(directory_, 1));
    } else {
        fs::remove(current());
    }
}

void SigningHistory::append(const HistoryEntry& line, const HistoryWarning& warn) {
    // Encoded first: a line that cannot be written changes no file.
    const auto bytes = toJSON(line).dump() + "\n";
    privateDirectory(directory_);
    const auto path = current();
    for (int attempt = 0;; ++attempt) {
        Descriptor file(::open(
            path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
        if (file.get() < 0) {
            if (errno == ELOOP && attempt == 0) {
                // A link in the file's place: no history of ours, set aside like a corrupt one.
                fs::rename(path, directory_ / corruptName);
                continue;
            }
            throw fileError("cannot open history file", path);
        }
        struct stat status {};
        if (::fstat(file.get(), &status) != 0) {
            throw fileError("cannot read history file", path);
        }
        if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
            throw SignerFailure("LOCAL_STORAGE_FAILED");
        }
        off_t size = status.st_size;
        if (size > 0) {
            cutTornTail(file.get(), size, path, warn);
        }
        if (size > 0 && attempt == 0) {
            const auto first = firstLine(file.get());
            if (!first) {
                fs::rename(path, directory_ / corruptName);
                if (warn) {
                    warn("история подписей: файл " + path.string() + " повреждён и отложен как " +
                         corruptName + ", начат новый");
                }
                continue;
            }
            const auto startedAt = firstSeen(*first);
            if (static_cast<std::uint64_t>(size) >= limits_.fileBytes ||
                (startedAt && *startedAt < now() - limits_.fileAge)) {
                rotate();
                continue;
            }
        }
        writeAll(file.get(), bytes.data(), bytes.size(), "cannot write history file", path);
        if (fullSync(file.get()) != 0) {
            throw fileError("cannot flush history file", path);
        }
        if (size == 0) {
            flushDirectory(directory_);
        }
        return;
    }
}

std::vector<HistoryEntry> SigningHistory::read(const HistoryWarning& warn) const {
    std::vector<HistoryEntry> entries;
    std::map<std::string, std::size_t> byJob;
    // A file exceeds the rotation size by at most one line.
    const auto limit = limits_.fileBytes + maximumLineLength + 1;
    std::vector<fs::path> files;
    for (int index = limits_.keptFiles; index >= 1; --index) {
        files.push_back(rotatedName(directory_, index));
    }
    files.push_back(current());
    for (const auto& path : files) {
        std::optional<std::string> bytes;
        try {
            bytes = readWhole(path, limit);
        } catch (const std::exception& error) {
            if (warn) {
                warn("история подписей: файл " + path.string() + " не прочитан: " + error.what());
            }
            continue;
        }
        if (!bytes) {
            continue;
        }
        std::string_view rest(*bytes);
        std::size_t number = 0;
        while (!rest.empty()) {
            ++number;
            const auto newline = rest.find('\n');
            const bool torn = newline == std::string_view::npos;
            const auto line = rest.substr(0, torn ? rest.size() : newline);
            rest.remove_prefix(torn ? rest.size() : newline + 1);
            if (torn) {
                if (warn) {
                    warn("история подписей: оборванная последняя строка файла " + path.string() +
                         " пропущена");
                }
                break;
            }
            HistoryEntry entry;
            try {
                entry = parseLine(line);
            } catch (const std::exception&) {
                if (warn) {
                    warn("история подписей: строка " + std::to_string(number) + " файла " +
                         path.string() + " повреждена и пропущена");
                }
                continue;
            }
            if (!entry.jobId) {
                entries.push_back(std::move(entry));
                continue;
            }
            const auto [found, added] = byJob.try_emplace(entry.jobId->upper(), entries.size());
            if (added) {
                entries.push_back(std::move(entry));
            } else {
                mergeHistory(entries[found->second], entry);
            }
        }
    }
    for (auto& entry : entries) {
        // No failure code was ever written: the signing never ended.
        if (entry.outcome == "failed" && entry.failure.empty()) {
            entry.outcome = "interrupted";
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return firstSeen(a).value_or(Date{}) > firstSeen(b).value_or(Date{});
    });
    return entries;
}

} // namespace kesto
