/*
 * Names the macOS keychain as a constant, without asking the system.
 */
#include "storage/secret_store_provider.hpp"

namespace kesto {

std::optional<SecretStoreProvider> secretStoreProvider() {
    return SecretStoreProvider{.name = "Связка ключей macOS"};
}

} // namespace kesto
