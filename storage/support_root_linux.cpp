#include "storage/support_root.hpp"

#include <cstdlib>

#include "storage/home_directory.hpp"

namespace kesto {

// $XDG_DATA_HOME, or ~/.local/share when it is unset or not absolute (as the XDG rules say).
std::filesystem::path platformSupportRoot() {
    std::filesystem::path root;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
        root = data;
    } else {
        root = homeDirectory() / ".local" / "share";
    }
    return root;
}

} // namespace kesto
