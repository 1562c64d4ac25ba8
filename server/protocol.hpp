#pragma once

#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/records.hpp"
#include "server/kesto_service.hpp"

// The service's actions: each builds its request, sends it through a KestoService and reads
// and checks its reply. Failures of the exchange itself (SignerFailure, APIError, Cancelled)
// pass through unchanged unless an action says otherwise.
namespace kesto::protocol {

// The signed-in account, as verify_login returned it. Account actions send it in their body.
struct Identity {
    std::string login;
    std::string password; // the identity credential

    [[nodiscard]] Json toJSON() const { return Json{{"login", login}, {"password", password}}; }
    bool operator==(const Identity&) const = default;
};

// What request_login gave.
struct LoginChallenge {
    std::string id;               // as the service wrote it, checked to be UUID text
    bool deliveryUnknown = false; // the request failed, yet the service issued the challenge
};

// What verify_login submits.
struct LoginVerification {
    std::string challengeId;                     // sent as request_login gave it
    std::string code;                            // the six SMS digits
    std::optional<std::string> factorMethod;     // "google", "telegram" or "recovery"
    std::optional<std::string> secondFactorCode; // sent only beside a factor method
    bool sendSecondFactor = false;               // ask the service to send the second factor
};

// What poll found. A paused device never has a job.
struct PollReply {
    bool paused = false;
    Json job; // the "job" object as it arrived, kept for the record of a refused one; or null

    [[nodiscard]] bool hasJob() const { return job.is_object(); }
    // The job, decoded; throws the decoding error of one that does not decode.
    [[nodiscard]] SigningJob decodedJob() const;
};

// Asks for an SMS code to "7" followed by the ten national digits; returns the challenge. A
// refusal whose body says the delivery is "unknown" and carries a "challengeId" still gives
// that challenge (the SMS may have gone out); any other refusal passes on unchanged. A challenge
// that is not UUID text throws "RESPONSE_FORMAT".
[[nodiscard]] LoginChallenge requestLogin(KestoService& service, std::string_view nationalDigits,
                                          std::stop_token stop);

// The wait in seconds, as the service gave it, that a refusal of request_login asks for before
// the next request; nothing when it names none.
[[nodiscard]] std::optional<double> resendWait(const APIError& refusal);

// The second-factor methods a refusal of verify_login offers: the supported ones that
// "secondFactorRequired" names (one text counts as a list of one), in its order, then
// "telegram" and "recovery" when the body says they are available. Nothing when the refusal
// does not ask for a second factor.
[[nodiscard]] std::optional<std::vector<std::string>> secondFactorOffer(const APIError& refusal);

// Submits the SMS code (and a second factor); returns the account identity. A reply without
// a login or with a credential not of the identity-credential form throws "RESPONSE_FORMAT".
[[nodiscard]] Identity verifyLogin(KestoService& service, const LoginVerification& verification,
                                   std::stop_token stop);

// Signs the account out. Its outcome is of no interest: only a cancellation is thrown.
void logout(KestoService& service, const Identity& identity, std::stop_token stop);

// Checks that the account may pair this computer and returns the reply. Throws
// "AUTHENTICATION_REQUIRED" without an identity (nothing is sent) and "SERVER_MAC_NOT_SUPPORTED"
// unless this build's platform is among "supportedPlatforms".
Json devices(KestoService& service, const std::optional<Identity>& identity, std::stop_token stop);

// A one-time pairing code for the account. Throws "AUTHENTICATION_REQUIRED" without an
// identity and "RESPONSE_FORMAT" for a code not of the credential form.
[[nodiscard]] std::string pairCode(KestoService& service, const std::optional<Identity>& identity,
                                   std::stop_token stop);

// Registers the connection's device credential under the pairing request. A reply naming
// another device or credential throws "SIGNER_MISMATCH".
void pair(KestoService& service, const Connection& connection, const Enrollment& enrollment,
          std::stop_token stop);

// The device's status, checked against the connection (KestoService::status).
[[nodiscard]] DeviceStatus deviceStatus(KestoService& service, const Connection& connection,
                                        std::stop_token stop);

// Reads a device_status reply and checks it names this device and its certificate; throws
// DecodingError for a reply that does not decode and "SIGNER_MISMATCH" for another device.
[[nodiscard]] DeviceStatus checkedDeviceStatus(const Connection& connection, const Json& reply);

// Asks for the next signing job.
[[nodiscard]] PollReply poll(KestoService& service, const Connection& connection,
                             std::stop_token stop);

// Hands in one outcome. A 409 (the service already holds an outcome) counts as delivered.
void complete(KestoService& service, const Connection& connection, const SigningResult& result,
              std::stop_token stop);

// Tells the service this computer stops signing. A 401 (device unknown) counts as success.
void disconnect(KestoService& service, const Connection& connection, std::stop_token stop);

// True for the replies that mean the device credential was revoked (401 or 403).
[[nodiscard]] bool revoked(std::exception_ptr error);

} // namespace kesto::protocol
