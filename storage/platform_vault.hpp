#pragma once

#include <memory>

#include "storage/connection_vault.hpp"

namespace kesto {

// The platform's secret store under the application identifier of the settings: Keychain
// Services on macOS, the Secret Service elsewhere.
[[nodiscard]] std::unique_ptr<ConnectionVault> makeConnectionVault();

} // namespace kesto
