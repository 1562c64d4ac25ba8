#pragma once

#include <string>

#include <sys/types.h>

namespace kesto::bridge {

enum class LibraryTrust {
    trusted,
    missing,    // cannot be opened
    relative,   // would be looked up from the working directory
    notRegular, // not a regular file
    writable,   // its group or others may write it
    notRoot,    // not root's
    unresolved, // the system cannot say where the open file is
    folder      // a folder on its way may be changed by somebody other than root
};

// The CSP library checked where it will be loaded: a regular file of root's that nobody else may
// write, in folders from / down that only root may change. The file stays open for the loader,
// so that no link or rename can swap it between the check and the load.
class CheckedLibrary {
public:
    explicit CheckedLibrary(const std::string& path);
    ~CheckedLibrary();
    CheckedLibrary(const CheckedLibrary&) = delete;
    CheckedLibrary& operator=(const CheckedLibrary&) = delete;

    [[nodiscard]] LibraryTrust trust() const noexcept { return trust_; }
    [[nodiscard]] int descriptor() const noexcept { return fd_; }
    // Where the file really is, every link resolved (once it was opened).
    [[nodiscard]] const std::string& located() const noexcept { return located_; }
    // The folder that failed the check.
    [[nodiscard]] const std::string& folder() const noexcept { return folder_; }
    [[nodiscard]] uid_t owner() const noexcept { return owner_; }
    [[nodiscard]] mode_t mode() const noexcept { return mode_; }

private:
    LibraryTrust trust_ = LibraryTrust::missing;
    int fd_ = -1;
    std::string located_;
    std::string folder_;
    uid_t owner_ = 0;
    mode_t mode_ = 0;
};

} // namespace kesto::bridge
