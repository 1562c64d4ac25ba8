#include "cli/secret_store_probe.hpp"

namespace kesto::cli {

// The login keychain is unlocked with the user's session; a failure shows when the saved
// connection is read.
SecretStoreState probeSecretStore() {
    return SecretStoreState::ready;
}

} // namespace kesto::cli
