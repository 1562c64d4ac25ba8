#include "storage/secret_store_probe.hpp"

#include <Security/Security.h>

namespace kesto {

// The user's default keychain, which the saved connection goes into: its lock state is read
// without unlocking it and without a prompt. The calls are the file keychain's, deprecated
// for new items but the only ones that tell a locked keychain from a missing one.
SecretStoreState probeSecretStore() {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    SecKeychainRef keychain = nullptr;
    const OSStatus found = SecKeychainCopyDefault(&keychain);
    if (found == errSecNoDefaultKeychain || found == errSecNoSuchKeychain) {
        return SecretStoreState::noCollection;
    }
    if (found != errSecSuccess || keychain == nullptr) {
        return SecretStoreState::unreachable;
    }
    SecKeychainStatus status = 0;
    const OSStatus read = SecKeychainGetStatus(keychain, &status);
    CFRelease(keychain);
#pragma clang diagnostic pop
    if (read != errSecSuccess) {
        return SecretStoreState::unreachable;
    }
    return (status & kSecUnlockStateStatus) != 0 ? SecretStoreState::ready
                                                 : SecretStoreState::locked;
}

} // namespace kesto
