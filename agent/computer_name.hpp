#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kesto {

// The computer's user-visible name, or nothing when it has none.
[[nodiscard]] std::optional<std::string> computerName();

// The PRETTY_HOSTNAME value of a machine-info text (systemd's KEY=VALUE lines, values
// optionally quoted), or nothing when it is absent or empty.
[[nodiscard]] std::optional<std::string> prettyHostname(std::string_view machineInfo);

} // namespace kesto
