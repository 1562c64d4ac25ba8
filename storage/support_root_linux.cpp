#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#include "storage/private_directory.hpp"

namespace kesto {
namespace {

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return home;
    }
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir) {
        return entry->pw_dir;
    }
    throw std::system_error(ENOENT, std::generic_category(), "no home directory");
}

} // namespace

// $XDG_DATA_HOME, or ~/.local/share when it is unset or not absolute (as the XDG rules say).
std::filesystem::path platformSupportRoot() {
    std::filesystem::path root;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
        root = data;
    } else {
        root = homeDirectory() / ".local" / "share";
    }
    std::filesystem::create_directories(root);
    return root;
}

} // namespace kesto
