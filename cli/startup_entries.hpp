#pragma once

#include <filesystem>
#include <optional>

#include "app/login_item.hpp"

namespace kesto::cli {

// What starts the agent without the user: the desktop's login item, and the systemd user unit
// of a headless station.
struct StartupEntries {
    std::optional<std::filesystem::path> autostart; // present when in place
    LoginItemState autostartState = LoginItemState::missing;
    bool systemdUnit = false; // kesto-signer.service enabled
};

[[nodiscard]] StartupEntries startupEntries();

} // namespace kesto::cli
