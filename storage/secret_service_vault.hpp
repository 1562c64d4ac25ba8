#pragma once

#include <string>

#include "storage/connection_vault.hpp"

namespace kesto {

// The saved connection as one item of the freedesktop Secret Service (through libsecret),
// found by the attributes service = the application identifier and account =
// "device-connection". Every failure of the store, a missing or locked one included, throws
// "KEYCHAIN_FAILED"; a missing item is not a failure.
class SecretServiceVault final : public ConnectionVault {
public:
    explicit SecretServiceVault(std::string service);

    [[nodiscard]] std::optional<Connection> load() override;
    void save(const Connection& connection) override;
    void remove() override;

    const std::string& service() const noexcept { return service_; }

private:
    std::string service_;
};

} // namespace kesto
