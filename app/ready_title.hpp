#pragma once

#include <string>
#include <string_view>

#include "app/signing_state.hpp"

namespace kesto {

inline constexpr std::string_view waitingForNetwork = "Нет связи с KESTO — ждём сеть";

// The one-line state of signing for the ready step, the tray menu and the terminal.
[[nodiscard]] std::string readyTitle(const SigningState& state);

} // namespace kesto
