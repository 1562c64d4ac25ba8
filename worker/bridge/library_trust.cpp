#include "worker/bridge/library_trust.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include <dlfcn.h>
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

bool folderTrusted(int fd, const TrustedOwners& owners, bool sticky) {
    struct stat status {};
    // A sticky folder (such as /tmp) lets others add names, never rename or remove its owner's
    // entries, and every entry below is checked in turn.
    return fd >= 0 && ::fstat(fd, &status) == 0 && owners.allows(status.st_uid) &&
           ((status.st_mode & 022) == 0 || (sticky && (status.st_mode & S_ISVTX) != 0));
}

// Every folder from the root down to the file belongs to an allowed owner and nobody else may
// replace what it holds, so nobody else can put another file at that place. Walked through
// descriptors that never follow a link, so a folder swapped for a link meanwhile fails the walk.
// Returns the first folder that fails, or nothing.
std::optional<std::filesystem::path> untrustedFolder(const std::filesystem::path& file,
                                                     const TrustedOwners& owners, bool sticky) {
    std::filesystem::path walked = "/";
    OpenFolder folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderTrusted(folder.fd, owners, sticky)) {
        return walked;
    }
    for (const auto& name : file.parent_path().relative_path()) {
        walked /= name;
        OpenFolder next(
            ::openat(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folderTrusted(next.fd, owners, sticky)) {
            return walked;
        }
        std::swap(folder.fd, next.fd);
    }
    return std::nullopt;
}

} // namespace

bool TrustedOwners::allows(uid_t owner) const noexcept {
    for (const uid_t allowed : owners) {
        if (owner == allowed) {
            return true;
        }
    }
    return false;
}

CheckedLibrary::CheckedLibrary(const std::string& path, TrustedOwners owners)
    : owners_(std::move(owners)) {
    if (path.empty() || path.front() != '/') {
        trust_ = LibraryTrust::relative;
        return;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        openError_ = errno;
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
    if (!owners_.allows(status.st_uid)) {
        trust_ = LibraryTrust::notRoot;
        return;
    }
    const auto located = openedFilePath(fd_);
    if (!located) {
        trust_ = LibraryTrust::unresolved;
        return;
    }
    located_ = *located;
    if (const auto failed = untrustedFolder(located_, owners_, true)) {
        folder_ = failed->string();
        trust_ = LibraryTrust::folder;
        return;
    }
    trust_ = LibraryTrust::trusted;
}

void* CheckedLibrary::load() const {
    if (trust_ != LibraryTrust::trusted) {
        return nullptr;
    }
    if (void* library = ::dlopen(loadableName(fd_, located_).c_str(), RTLD_NOW | RTLD_LOCAL)) {
        return library;
    }
    struct stat checked {};
    if (located_.empty() || untrustedFolder(located_, owners_, false) || ::fstat(fd_, &checked)) {
        return nullptr;
    }
    void* library = ::dlopen(located_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr && !loadedFileIs(library, checked)) {
        ::dlclose(library);
        return nullptr;
    }
    return library;
}

CheckedLibrary::~CheckedLibrary() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

} // namespace kesto::bridge
