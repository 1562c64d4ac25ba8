#pragma once

#include <memory>
#include <string>

#include "storage/connection_vault.hpp"
#if defined(__APPLE__)
#include "storage/connection_vault_mac.hpp"
#else
#include "storage/connection_vault_linux.hpp"
#endif

namespace kesto::testing {

// The platform's secret store under a service name of the test's own: the keychain on macOS
// (the workflow's throw-away one), the Secret Service of scripts/with-test-services.sh elsewhere.
// Either throws "KEYCHAIN_FAILED" when it cannot be reached, which the tests take as a skip.
inline std::unique_ptr<ConnectionVault> makeTestVault(const std::string& service) {
#if defined(__APPLE__)
    return std::make_unique<KeychainVault>(service);
#else
    return std::make_unique<SecretServiceVault>(service);
#endif
}

} // namespace kesto::testing
