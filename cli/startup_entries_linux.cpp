#include "cli/startup_entries.hpp"

#include <system_error>

#include "app/login_item_linux.hpp"

namespace kesto::cli {

StartupEntries startupEntries() {
    StartupEntries entries;
    std::error_code error;
    const auto login = makeLoginItem();
    const auto configHome = AutostartEntry::defaultConfigHome();
    if (login->registered()) {
        const auto* autostart = dynamic_cast<const AutostartEntry*>(login.get());
        entries.autostart = autostart != nullptr ? autostart->path() : configHome / "autostart";
        entries.autostartState = login->state();
    }
    // `systemctl --user enable` links the unit into the target that wants it.
    entries.systemdUnit = std::filesystem::exists(
        configHome / "systemd/user/default.target.wants/kesto-signer.service", error);
    return entries;
}

} // namespace kesto::cli
