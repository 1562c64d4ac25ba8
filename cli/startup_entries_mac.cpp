#include "cli/startup_entries.hpp"

#include "app/login_item.hpp"

namespace kesto::cli {

StartupEntries startupEntries() {
    StartupEntries entries;
    if (makeLoginItem()->registered()) {
        entries.autostart = std::filesystem::path("Объекты входа");
    }
    return entries;
}

} // namespace kesto::cli
