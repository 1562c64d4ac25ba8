#include "agent/enrollment_service.hpp"

#include <exception>
#include <utility>

#include "agent/computer_name.hpp"
#include "core/failure.hpp"
#include "core/platform_text.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "server/protocol.hpp"

namespace kesto {

EnrollmentService::EnrollmentService(KestoService& api, ConnectionVault& vault,
                                     NameSource computerName)
    : api_(api), vault_(vault),
      computerName_(computerName ? std::move(computerName) : NameSource(&kesto::computerName)) {}

Connection EnrollmentService::checkpoint(const CertificateInfo& certificate, const std::string& pin,
                                         const std::string& account, const std::string& code,
                                         bool autoStart) {
    if (vault_.load()) {
        throw SignerFailure("ALREADY_CONNECTED");
    }
    auto journalKey = randomBytes(journalKeySize);
    WipeOnExit wipeKey(journalKey);

    auto name = computerName_().value_or("");
    if (name.empty()) {
        name = platformText().deviceNameFallback;
    }
    Connection connection{
        .id = Uuid::random(),
        .token = newCredential(),
        .certificate = certificate,
        .pin = pin,
        .journalKey = journalKey,
        .accountLabel = account,
        .autoStart = autoStart,
        .enrollment = Enrollment{.code = code, .name = prefixCharacters(name, longestDeviceName)},
    };
    vault_.save(connection);
    return connection;
}

bool EnrollmentService::registered(const Connection& connection, std::stop_token stop) {
    try {
        (void)api_.status(connection, stop);
        return true;
    } catch (const APIError& error) {
        if (error.status() == 401 || transient(std::current_exception())) {
            return false;
        }
        throw;
    } catch (const SignerFailure&) {
        if (transient(std::current_exception())) {
            return false;
        }
        throw;
    }
}

Connection EnrollmentService::finish(const Connection& connection, std::stop_token stop) {
    if (!connection.enrollment) {
        return connection;
    }
    if (!registered(connection, stop)) {
        for (int attempt = 1;; ++attempt) {
            std::exception_ptr failure;
            try {
                protocol::pair(api_, connection, *connection.enrollment, stop);
                break;
            } catch (...) {
                failure = std::current_exception();
            }
            if (!transient(failure)) {
                std::rethrow_exception(failure);
            }
            // A lost reply may hide a pairing that went through; only the service can tell.
            if (registered(connection, stop)) {
                break;
            }
            if (attempt == pairAttempts) {
                std::rethrow_exception(failure);
            }
        }
    }
    auto finished = connection;
    finished.enrollment.reset();
    vault_.save(finished);
    return finished;
}

} // namespace kesto
