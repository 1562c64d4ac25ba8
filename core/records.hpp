#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/bytes.hpp"
#include "core/date.hpp"
#include "core/uuid.hpp"

namespace kesto {

using Json = nlohmann::json;

// Local form: dates are seconds since 2001-01-01 (files, secret store, worker reply).
// Service form: dates are RFC 3339 text (what the service sends).
enum class JsonForm { local, service };

struct CertificateInfo {
    std::string thumbprint;  // SHA-1 of the DER certificate, 40 upper-case hex digits
    std::string subject;     // display name of the subject
    std::string certificate; // DER, standard Base64
    Date validFrom;
    Date validTo;

    bool operator==(const CertificateInfo&) const = default;
};

struct Enrollment {
    std::string code;
    std::string name;

    bool operator==(const Enrollment&) const = default;
};

struct Connection {
    Uuid id;
    std::string token;
    CertificateInfo certificate;
    std::string pin;
    Bytes journalKey;
    std::string accountLabel;
    bool autoStart = false;
    std::optional<Enrollment> enrollment;
    bool paused = false;
    std::optional<std::string> pauseReason;

    // Every copy wipes its secrets (device credential, PIN, journal key) when it goes. With no
    // move of its own, a move copies, so no short string's bytes stay behind in a moved-from one.
    ~Connection();

    // Throws "SAVED_CONNECTION_INVALID" when a rule is broken.
    void validate() const;

    bool operator==(const Connection&) const = default;
};

struct SigningJob {
    Uuid id;
    std::string lease;
    std::string xml; // the document, standard Base64
    std::string sha256;
    std::string thumbprint;
    Date expiresAt;

    // The checked document bytes; throws "DOCUMENT_HASH_MISMATCH".
    [[nodiscard]] Bytes bytes(const Connection& connection, Date at = now()) const;

    bool operator==(const SigningJob&) const = default;
};

struct SigningResult {
    Uuid jobId;
    std::string lease;
    bool failed = false;
    std::optional<std::string> signature;

    bool operator==(const SigningResult&) const = default;
};

struct DeviceStatus {
    Uuid id;
    std::string name;
    std::string thumbprint;
    bool online = false;
    bool paused = false;
    std::optional<std::string> platform;

    bool operator==(const DeviceStatus&) const = default;
};

// Largest document the system signs.
inline constexpr std::size_t maximumDocumentSize = 8'388'608;

[[nodiscard]] Json toJSON(const CertificateInfo& value, JsonForm form = JsonForm::local);
[[nodiscard]] Json toJSON(const Enrollment& value, JsonForm form = JsonForm::local);
[[nodiscard]] Json toJSON(const Connection& value, JsonForm form = JsonForm::local);
[[nodiscard]] Json toJSON(const SigningJob& value, JsonForm form = JsonForm::local);
[[nodiscard]] Json toJSON(const SigningResult& value, JsonForm form = JsonForm::local);

// Reads a record from a parsed JSON value. Missing keys, wrong types and malformed UUIDs or
// Base64 throw DecodingError; an unreadable service-form date throws "RESPONSE_FORMAT".
template <class Record> [[nodiscard]] Record fromJSON(const Json& json, JsonForm form);

template <> CertificateInfo fromJSON<CertificateInfo>(const Json& json, JsonForm form);
template <> Enrollment fromJSON<Enrollment>(const Json& json, JsonForm form);
template <> Connection fromJSON<Connection>(const Json& json, JsonForm form);
template <> SigningJob fromJSON<SigningJob>(const Json& json, JsonForm form);
template <> SigningResult fromJSON<SigningResult>(const Json& json, JsonForm form);
template <> DeviceStatus fromJSON<DeviceStatus>(const Json& json, JsonForm form);

// Parses the bytes of one JSON text from outside the process; malformed or too deeply nested
// JSON throws DecodingError.
[[nodiscard]] Json parseJSON(std::string_view bytes);

// Decodes one service-form JSON object into a record.
template <class Record> [[nodiscard]] Record decodeJSON(std::string_view bytes) {
    return fromJSON<Record>(parseJSON(bytes), JsonForm::service);
}

} // namespace kesto
