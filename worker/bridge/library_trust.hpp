#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace kesto::bridge {

// Who may own a library and the folders on its way: whoever may change either runs code in the
// process that loads it.
struct TrustedOwners {
    std::vector<uid_t> owners{0};
    [[nodiscard]] bool allows(uid_t owner) const noexcept;
};

enum class LibraryTrust {
    trusted,
    missing,    // cannot be opened
    relative,   // would be looked up from the working directory
    notRegular, // not a regular file
    writable,   // its group or others may write it
    notRoot,    // not root's (nor one of the other owners allowed)
    unresolved, // the system cannot say where the open file is
    folder      // a folder on its way may be changed by somebody other than its owners
};

// A library checked where it will be loaded: a regular file of an allowed owner's (by default
// root's) that nobody else may write, in folders from / down that only those owners may change.
// The file stays open for the loader, so that no link or rename can swap it between the check
// and the load.
class CheckedLibrary {
public:
    explicit CheckedLibrary(const std::string& path, TrustedOwners owners = {});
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
    // Why the file could not be opened (an errno value), 0 once it was.
    [[nodiscard]] int openError() const noexcept { return openError_; }

    // Loads the checked file (RTLD_NOW | RTLD_LOCAL), through its descriptor where the system
    // can name it. A library that finds its own helpers beside itself ($ORIGIN) cannot be loaded
    // so; it is then loaded by its place, only when every folder on the way is an allowed
    // owner's and closed to everybody else, and only if what got loaded is the file checked.
    // Null when it cannot be loaded (dlerror() tells why), or when the check failed.
    [[nodiscard]] void* load() const;

private:
    TrustedOwners owners_;
    LibraryTrust trust_ = LibraryTrust::missing;
    int fd_ = -1;
    std::string located_;
    std::string folder_;
    uid_t owner_ = 0;
    mode_t mode_ = 0;
    int openError_ = 0;
};

} // namespace kesto::bridge
