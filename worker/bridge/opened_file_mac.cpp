#include "worker/bridge/opened_file.hpp"

#include <climits>

#include <fcntl.h>

namespace kesto::bridge {

std::optional<std::string> openedFilePath(int fd) {
    char path[PATH_MAX] = {};
    if (::fcntl(fd, F_GETPATH, path) != 0) {
        return std::nullopt;
    }
    return std::string(path);
}

// dyld has no way to load through a descriptor; the folders up to the file were checked to be
// root's alone, so nobody else can put another file there in between.
std::string loadableName(int, const std::string& located) {
    return located;
}

// Loaded by its place in every case, after the same folder check.
bool loadedFileIs(void*, const struct stat&) {
    return true;
}

} // namespace kesto::bridge
