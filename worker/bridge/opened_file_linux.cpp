#include "worker/bridge/opened_file.hpp"

#include <filesystem>
#include <system_error>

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

} // namespace kesto::bridge
