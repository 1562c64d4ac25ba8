#include "cli/startup_entries.hpp"

#include "app/login_item.hpp"

namespace kesto::cli {

StartupEntries startupEntries() {
    StartupEntries entries;
    const auto login = makeLoginItem();
    if (login->registered()) {
        entries.autostart = std::filesystem::path("Объекты входа");
        entries.autostartState = login->state();
    }
    return entries;
}

} // namespace kesto::cli
