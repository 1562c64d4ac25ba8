#include "worker/bridge/opened_file.hpp"

#include <filesystem>
#include <system_error>

#include <dlfcn.h>
#include <link.h>

namespace kesto::bridge {

std::optional<std::string> openedFilePath(int fd) {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (error) {
        return std::nullopt;
    }
    return path.string();
}

std::string loadableName(int fd, const std::string&) {
    return "/proc/self/fd/" + std::to_string(fd);
}

bool loadedFileIs(void* library, const struct stat& expected) {
    struct link_map* map = nullptr;
    struct stat status {};
    return ::dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
           map->l_name != nullptr && ::stat(map->l_name, &status) == 0 &&
           status.st_dev == expected.st_dev && status.st_ino == expected.st_ino;
}

} // namespace kesto::bridge
