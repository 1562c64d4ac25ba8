#include "storage/support_root.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>

#include <sysdir.h>

#include "storage/home_directory.hpp"

namespace kesto {

// ~/Library/Application Support, as the system's directory search reports it.
std::filesystem::path platformSupportRoot() {
    char found[PATH_MAX] = {};
    auto state = sysdir_start_search_path_enumeration(SYSDIR_DIRECTORY_APPLICATION_SUPPORT,
                                                      SYSDIR_DOMAIN_MASK_USER);
    state = sysdir_get_next_search_path_enumeration(state, found);
    if (state == 0 || found[0] == '\0') {
        throw std::system_error(ENOENT, std::generic_category(),
                                "no Application Support directory");
    }
    std::string text = found;
    // The user domain comes back as "~/Library/...", left for the caller to expand.
    std::filesystem::path root =
        text.front() == '~' ? homeDirectory() / text.substr(text.size() > 1 ? 2 : 1) : text;
    return root;
}

} // namespace kesto
