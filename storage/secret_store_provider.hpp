#pragma once

#include <optional>
#include <string>

namespace kesto {

// Which program serves the secret store, and what it is known to need that may be missing.
struct SecretStoreProvider {
    std::string name;                // "KeePassXC", "KWallet", ... or the program's own name
    std::optional<std::string> need; // what to install for it to work, when missing
    bool keepsDeleted = false;       // keeps deleted items (recycle bin, history)
};

// Asks the session bus, without touching the store itself; nothing when nobody serves it.
[[nodiscard]] std::optional<SecretStoreProvider> secretStoreProvider();

} // namespace kesto
