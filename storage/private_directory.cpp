#include "storage/private_directory.hpp"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "core/failure.hpp"

namespace kesto {
namespace {

std::filesystem::filesystem_error systemError(const std::string& what,
                                              const std::filesystem::path& path) {
    return std::filesystem::filesystem_error(what, path,
                                             std::error_code(errno, std::generic_category()));
}

// mkdir -p, but every directory it makes gets 0700 rather than what the umask leaves.
void createDirectories(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        return;
    }
    if (errno != ENOENT || !path.has_relative_path() || path.parent_path() == path) {
        throw systemError("cannot create directory", path);
    }
    createDirectories(path.parent_path());
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw systemError("cannot create directory", path);
    }
}

} // namespace

void privateDirectory(const std::filesystem::path& path) {
    // A trailing separator would make lstat follow a symbolic link at the last name.
    auto directory = path.lexically_normal();
    if (!directory.has_filename() && directory.has_parent_path()) {
        directory = directory.parent_path();
    }
    createDirectories(directory);
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid() || ::chmod(directory.c_str(), 0700) != 0) {
        throw SignerFailure("LOCAL_STORAGE_FAILED");
    }
}

std::filesystem::path supportDirectory() {
    auto directory = platformSupportRoot() / "KESTO Signer";
    privateDirectory(directory);
    return directory;
}

} // namespace kesto
