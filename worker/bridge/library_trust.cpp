#include "worker/bridge/library_trust.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "worker/bridge/opened_file.hpp"

namespace kesto::bridge {
namespace {

// File type plus group-write and other-write: only a regular file nobody else can change.
constexpr mode_t trustMask = 0xF012;
constexpr mode_t regularFile = 0x8000;

struct OpenFolder {
    int fd = -1;
    explicit OpenFolder(int descriptor) noexcept : fd(descriptor) {}
    ~OpenFolder() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
};

bool folderTrusted(int fd) {
    struct stat status {};
    // A sticky folder of root's (such as /tmp) lets others add names, never rename or remove
    // root's own entries, and every entry below is checked in turn.
    return fd >= 0 && ::fstat(fd, &status) == 0 && status.st_uid == 0 &&
           ((status.st_mode & 022) == 0 || (status.st_mode & S_ISVTX) != 0);
}

// Every folder from the root down to the file belongs to root and nobody else may replace what
// it holds, so nobody but root can put another file at that place. Walked through descriptors
// that never follow a link, so a folder swapped for a link meanwhile fails the walk. Returns the
// first folder that fails, or nothing.
std::optional<std::filesystem::path> untrustedFolder(const std::filesystem::path& file) {
    std::filesystem::path walked = "/";
    OpenFolder folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderTrusted(folder.fd)) {
        return walked;
    }
    for (const auto& name : file.parent_path().relative_path()) {
        walked /= name;
        OpenFolder next(
            ::openat(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folderTrusted(next.fd)) {
            return walked;
        }
        std::swap(folder.fd, next.fd);
    }
    return std::nullopt;
}

} // namespace

CheckedLibrary::CheckedLibrary(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        trust_ = LibraryTrust::relative;
        return;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        trust_ = LibraryTrust::missing;
        return;
    }
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        trust_ = LibraryTrust::unresolved;
        return;
    }
    owner_ = status.st_uid;
    mode_ = status.st_mode;
    if ((status.st_mode & S_IFMT) != S_IFREG) {
        trust_ = LibraryTrust::notRegular;
        return;
    }
    if ((status.st_mode & trustMask) != regularFile) {
        trust_ = LibraryTrust::writable;
        return;
    }
    if (status.st_uid != 0) {
        trust_ = LibraryTrust::notRoot;
        return;
    }
    const auto located = openedFilePath(fd_);
    if (!located) {
        trust_ = LibraryTrust::unresolved;
        return;
    }
    located_ = *located;
    if (const auto failed = untrustedFolder(located_)) {
        folder_ = failed->string();
        trust_ = LibraryTrust::folder;
        return;
    }
    trust_ = LibraryTrust::trusted;
}

CheckedLibrary::~CheckedLibrary() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

} // namespace kesto::bridge
