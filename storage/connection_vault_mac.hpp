#pragma once

#include <string>

#include "storage/connection_vault.hpp"

namespace kesto {

// The saved connection as one generic-password item of the user's keychain, found by
// service = the application identifier and account = "device-connection". Every failure of the
// keychain throws "KEYCHAIN_FAILED"; a missing item is not a failure. macOS only.
class KeychainVault final : public ConnectionVault {
public:
    explicit KeychainVault(std::string service);

    [[nodiscard]] std::optional<Connection> load() override;
    void save(const Connection& connection) override;
    void remove() override;

    const std::string& service() const noexcept { return service_; }

private:
    std::string service_;
};

} // namespace kesto
