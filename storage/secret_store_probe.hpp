#pragma once

namespace kesto {

enum class SecretStoreState {
    ready,        // reachable, its default collection unlocked
    unreachable,  // no session bus, or no Secret Service on it
    noCollection, // reachable, but without a default collection to save into
    locked,       // the default collection is locked
};

// Looks at the secret store makeConnectionVault saves into, without unlocking anything and
// without prompting.
[[nodiscard]] SecretStoreState probeSecretStore();

} // namespace kesto
