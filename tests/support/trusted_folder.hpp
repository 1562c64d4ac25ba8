#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kesto::testing {

// Whether no folder above `path` lets others write: a CSP loaded by its path needs that, and a
// build tree below /tmp does not give it.
inline bool foldersAboveTrusted(const std::filesystem::path& path) {
    for (auto folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) != 0 || (status.st_mode & S_IWOTH) != 0) {
            return false;
        }
        if (folder == folder.root_path()) {
            break;
        }
    }
    return true;
}

// A folder for one test's copy of a vendor-like CSP: `wanted` when every folder above it is
// closed to others, else a fresh one below /var/cache (root's), removed with this object.
class TrustedFolder {
public:
    explicit TrustedFolder(const std::filesystem::path& wanted) {
        if (foldersAboveTrusted(wanted)) {
            path_ = wanted;
            return;
        }
        std::string pattern = "/var/cache/kesto-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = std::filesystem::path(pattern) / wanted.filename();
        owned_ = pattern;
    }
    ~TrustedFolder() {
        if (!owned_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(owned_, ignored);
        }
    }
    TrustedFolder(const TrustedFolder&) = delete;
    TrustedFolder& operator=(const TrustedFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path owned_;
};

} // namespace kesto::testing
