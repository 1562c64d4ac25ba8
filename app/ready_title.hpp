#pragma once

#include <string>

#include "app/signing_state.hpp"

namespace kesto {

// The one-line state of signing for the ready step, the tray menu and the terminal.
[[nodiscard]] std::string readyTitle(const SigningState& state);

} // namespace kesto
