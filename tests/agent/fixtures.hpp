#pragma once

#include <chrono>
#include <string>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/random.hpp"
#include "core/records.hpp"

namespace kesto::test {

inline CertificateInfo testCertificate() {
    return CertificateInfo{.thumbprint = "0123456789ABCDEF0123456789ABCDEF01234567",
                           .subject = "Тестовый подписант",
                           .certificate = "MIIBAQ==",
                           .validFrom = now() - std::chrono::hours(24),
                           .validTo = now() + std::chrono::hours(24 * 365)};
}

// A finished, unpaused connection.
inline Connection testConnection() {
    return Connection{.id = Uuid::random(),
                      .token = newCredential(),
                      .certificate = testCertificate(),
                      .pin = "12345678",
                      .journalKey = randomBytes(32),
                      .accountLabel = "79990000000"};
}

inline Bytes documentBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A leased job for the connection in the service's form.
inline Json jobReply(const Connection& connection, const Bytes& document,
                     Uuid id = Uuid::random()) {
    return Json{{"id", id.lower()},
                {"lease", newCredential()},
                {"xml", base64Encode(document)},
                {"sha256", digest(document)},
                {"thumbprint", connection.certificate.thumbprint},
                {"expiresAt", formatInternetDate(now() + std::chrono::minutes(5))}};
}

} // namespace kesto::test
