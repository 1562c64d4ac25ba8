#pragma once

#include <optional>
#include <string>

#include "core/records.hpp"

namespace kesto {

// The one-line state of the connection for the ready step and the tray menu.
[[nodiscard]] std::string readyTitle(const std::optional<Connection>& connection,
                                     const std::optional<DeviceStatus>& status);

} // namespace kesto
