#include "storage/private_directory.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/failure.hpp"

namespace kesto {
namespace {

namespace fs = std::filesystem;

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

fs::filesystem_error systemError(const std::string& what, const fs::path& path) {
    return fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

[[noreturn]] void refuse() {
    throw SignerFailure("LOCAL_STORAGE_FAILED");
}

struct Folder {
    int fd = -1;
    explicit Folder(int descriptor) noexcept : fd(descriptor) {}
    ~Folder() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

// Opens the folder `name` inside `parent`, never through a symbolic link, creating it when it
// is missing. A folder made here gets 0700 whatever the umask, so that the next one can be made
// inside it. Returns -1 with errno set when the name is there but is no folder.
int openOrCreate(int parent, const fs::path& name, const fs::path& shown) {
    int fd = ::openat(parent, name.c_str(), folderFlags);
    if (fd >= 0 || errno != ENOENT) {
        return fd;
    }
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
        if (errno != EEXIST) {
            throw systemError("cannot create directory", shown);
        }
        return ::openat(parent, name.c_str(), folderFlags);
    }
    fd = ::openat(parent, name.c_str(), folderFlags);
    if (fd >= 0 && ::fchmod(fd, 0700) != 0) {
        ::close(fd);
        throw systemError("cannot create directory", shown);
    }
    return fd;
}

// A folder above a private one is safe when only root or the user can change its entries:
// owned by one of them, writable by no other user (the sticky bit keeps others from replacing
// what is not theirs) and by no group but the user's own, which with per-user groups and a
// umask of 002 is the usual state of a home's folders.
void checkParent(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        refuse();
    }
    const bool trustedOwner = status.st_uid == 0 || status.st_uid == ::geteuid();
    const bool sticky = (status.st_mode & S_ISVTX) != 0;
    const bool othersWrite = (status.st_mode & S_IWOTH) != 0;
    const bool groupWrite = (status.st_mode & S_IWGRP) != 0 && status.st_gid != ::getegid();
    if (!trustedOwner || ((othersWrite || groupWrite) && !sticky)) {
        refuse();
    }
}

} // namespace

void privateDirectory(const fs::path& path) {
    // A trailing separator would make the last name's symbolic link count as its target.
    auto directory = fs::absolute(path).lexically_normal();
    if (!directory.has_filename() && directory.has_parent_path()) {
        directory = directory.parent_path();
    }
    if (!directory.has_filename()) {
        refuse(); // the root itself
    }
    // The parents' own links (a home reached through /home, say) are resolved once; from there
    // every step goes through a descriptor and follows no link.
    const auto parent = fs::weakly_canonical(directory.parent_path());
    Folder folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) {
        throw systemError("cannot open directory", "/");
    }
    checkParent(folder.fd);
    fs::path walked = "/";
    for (const auto& name : parent.relative_path()) {
        walked /= name;
        Folder next(openOrCreate(folder.fd, name, walked));
        if (next.fd < 0) {
            throw systemError("cannot open directory", walked);
        }
        checkParent(next.fd);
        std::swap(folder.fd, next.fd);
    }

    const Folder own(openOrCreate(folder.fd, directory.filename(), directory));
    if (own.fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            refuse(); // a symbolic link or a file in its place
        }
        throw systemError("cannot open directory", directory);
    }
    struct stat status {};
    if (::fstat(own.fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        ::fchmod(own.fd, 0700) != 0) {
        refuse();
    }
}

std::filesystem::path supportDirectory() {
    auto directory = platformSupportRoot() / "KESTO Signer";
    privateDirectory(directory);
    return directory;
}

} // namespace kesto
