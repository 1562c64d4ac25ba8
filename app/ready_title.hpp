#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"

namespace kesto {

// What a running connection waits for: the computer's own states, not failures.
enum class Waiting {
    nothing,
    network, // the service cannot be reached
    token,   // the paired certificate's key cannot be reached
};

inline constexpr std::string_view waitingForNetwork = "Нет связи с KESTO — ждём сеть";

// Whether the failure is the service not answering at all (no connection, no reply in time):
// the network is waited for, not reported as a failure.
[[nodiscard]] bool unreachable(std::exception_ptr error);

// The one-line state of the connection for the ready step, the tray menu and `status`.
[[nodiscard]] std::string readyTitle(const std::optional<Connection>& connection,
                                     const std::optional<DeviceStatus>& status,
                                     Waiting waiting = Waiting::nothing);

} // namespace kesto
