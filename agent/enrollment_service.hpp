#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "server/kesto_service.hpp"
#include "storage/connection_vault.hpp"

namespace kesto {

// Makes this computer a signing device of the account in two stages: `checkpoint` saves the
// device's own identity with the pending pairing, `finish` registers it with the service. A
// pending connection survives a failed `finish`, which can be repeated later.
class EnrollmentService {
public:
    using NameSource = std::function<std::optional<std::string>()>;

    static constexpr std::size_t journalKeySize = 32;
    static constexpr std::size_t longestDeviceName = 100; // user-perceived characters
    static constexpr int pairAttempts = 2;

    // `computerName` tells the computer's user-visible name; the system's by default.
    EnrollmentService(KestoService& api, ConnectionVault& vault, NameSource computerName = {});

    // Saves and returns a new pending connection. Throws "ALREADY_CONNECTED" when a connection
    // is saved already, "RANDOM_FAILED", or the vault's failure; nothing is sent.
    [[nodiscard]] Connection checkpoint(const CertificateInfo& certificate, const std::string& pin,
                                        const std::string& account, const std::string& code,
                                        bool autoStart);

    // Registers a pending connection and saves it finished; a finished one is returned as it
    // is. At most two "pair" requests; the pending connection stays saved on failure.
    [[nodiscard]] Connection finish(const Connection& connection, std::stop_token stop);

    // Whether the service already knows the device: false for 401 and for a temporary failure.
    [[nodiscard]] bool registered(const Connection& connection, std::stop_token stop);

private:
    KestoService& api_;
    ConnectionVault& vault_;
    NameSource computerName_;
};

} // namespace kesto
