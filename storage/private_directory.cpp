#include "storage/private_directory.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/failure.hpp"
#include "storage/support_root.hpp"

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
bool safeParent(const struct stat& status) noexcept {
    const bool trustedOwner = status.st_uid == 0 || status.st_uid == ::geteuid();
    const bool sticky = (status.st_mode & S_ISVTX) != 0;
    const bool othersWrite = (status.st_mode & S_IWOTH) != 0;
    const bool groupWrite = (status.st_mode & S_IWGRP) != 0 && status.st_gid != ::getegid();
    return trustedOwner && (!(othersWrite || groupWrite) || sticky);
}

void checkParent(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !safeParent(status)) {
        refuse();
    }
}

bool sameFile(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

void privateDirectory(const fs::path& path) {
    const PrivateDirectory opened(path);
}

PrivateDirectory::PrivateDirectory(const fs::path& path) {
    // A trailing separator would make the last name's symbolic link count as its target.
    auto directory = fs::absolute(path).lexically_normal();
    if (!directory.has_filename() && directory.has_parent_path()) {
        directory = directory.parent_path();
    }
    if (!directory.has_filename()) {
        refuse(); // the root itself
    }
    path_ = directory;
    // Closes what was opened when the walk fails.
    struct Opened {
        std::vector<int>& folders;
        bool done = false;
        ~Opened() {
            if (!done) {
                for (const int fd : folders) {
                    ::close(fd);
                }
            }
        }
    } opened{folders_};
    // The parents' own links (a home reached through /home, say) are resolved once; from there
    // every step goes through a descriptor and follows no link.
    const auto parent = fs::weakly_canonical(directory.parent_path());
    const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        throw systemError("cannot open directory", "/");
    }
    folders_.push_back(root);
    checkParent(root);
    fs::path walked = "/";
    for (const auto& name : parent.relative_path()) {
        walked /= name;
        const int next = openOrCreate(folders_.back(), name, walked);
        if (next < 0) {
            throw systemError("cannot open directory", walked);
        }
        folders_.push_back(next);
        names_.push_back(name);
        checkParent(next);
    }

    const int own = openOrCreate(folders_.back(), directory.filename(), directory);
    if (own < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            refuse(); // a symbolic link or a file in its place
        }
        throw systemError("cannot open directory", directory);
    }
    folders_.push_back(own);
    names_.push_back(directory.filename());
    struct stat status {};
    if (::fstat(own, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        ::fchmod(own, 0700) != 0) {
        refuse();
    }
    opened.done = true;
}

PrivateDirectory::~PrivateDirectory() {
    for (const int fd : folders_) {
        ::close(fd);
    }
}

bool PrivateDirectory::unchanged() const noexcept {
    struct stat status {};
    for (std::size_t i = 0; i < folders_.size(); ++i) {
        if (::fstat(folders_[i], &status) != 0) {
            return false;
        }
        const bool own = i + 1 == folders_.size();
        // The walk sets 0700 again; a directory that needs it is walked again.
        if (own ? !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
                      (status.st_mode & 07777) != 0700 || status.st_nlink == 0
                : !safeParent(status)) {
            return false;
        }
        struct stat named {};
        if (i > 0 &&
            (::fstatat(folders_[i - 1], names_[i - 1].c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
             !sameFile(named, status))) {
            return false;
        }
    }
    // The journal's files are reached by this path, its parents' links followed.
    struct stat reached {};
    return ::stat(path_.c_str(), &reached) == 0 && sameFile(reached, status);
}

std::filesystem::path supportDirectoryPath() {
    return platformSupportRoot() / "KESTO Signer";
}

std::filesystem::path supportDirectory() {
    auto directory = supportDirectoryPath();
    privateDirectory(directory);
    return directory;
}

} // namespace kesto
