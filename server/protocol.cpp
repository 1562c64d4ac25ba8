/*
 * Turns account and device actions into JSON requests to the service and checks the replies before
 * they are used. Login and account actions go through service.call without a bearer, with what
 * identifies the user in the body; poll, complete and disconnect go through service.agent on an
 * existing connection. A reply that lacks a needed member ends in a SignerFailure, while an
 * APIError reaches the caller except where a certain refusal counts as an answer. Nothing is kept
 * between calls, so the caller carries the challenge id from requestLogin to verifyLogin.
 */
#include "server/protocol.hpp"

#include <algorithm>
#include <cctype>

#include "core/failure.hpp"
#include "core/platform_text.hpp"
#include "core/random.hpp"
#include "core/settings.hpp"

namespace kesto::protocol {
namespace {

// A listed reply member of another JSON type counts as missing.
std::optional<std::string> text(const Json& reply, const char* key) {
    const auto found = reply.find(key);
    if (found == reply.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// Counts nothing but a JSON true: a missing member, 1 or "true" reads as false.
bool flag(const Json& reply, const char* key) {
    const auto found = reply.find(key);
    return found != reply.end() && found->is_boolean() && found->get<bool>();
}

bool isIdentityCredential(std::string_view credential) {
    const auto prefix = settings::identityCredentialPrefix();
    // The length comes first, so that substr cannot start past the end. With a prefix of 4
    // characters a credential must have exactly 47, the last 43 of them passing isCredential.
    return credential.size() == prefix.size() + 43 && credential.starts_with(prefix) &&
           isCredential(credential.substr(prefix.size()));
}

Json accountRequest(const std::optional<Identity>& identity, const char* action) {
    // Fails before a request goes out when there is no identity.
    if (!identity) {
        throw SignerFailure("AUTHENTICATION_REQUIRED");
    }
    auto body = identity->toJSON();
    body["action"] = action;
    return body;
}

std::string upperCase(std::string text) {
    // The lambda takes unsigned char because toupper is undefined for the negative values a plain
    // char may hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool hasStatus(const APIError& error, std::initializer_list<int> statuses) {
    return std::find(statuses.begin(), statuses.end(), error.status()) != statuses.end();
}

} // namespace

LoginChallenge requestLogin(KestoService& service, std::string_view nationalDigits,
                            std::stop_token stop) {
    // The digits come without the leading 7: "9000000000" goes out as "79000000000".
    const Json body{{"action", "request_login"}, {"phone", "7" + std::string(nationalDigits)}};
    const auto challengeOf = [](const Json& reply) {
        auto challenge = text(reply, "challengeId");
        if (!challenge || !Uuid::parse(*challenge)) {
            throw SignerFailure("RESPONSE_FORMAT");
        }
        return std::move(*challenge);
    };
    try {
        return LoginChallenge{challengeOf(service.call("identity", body, std::nullopt, stop))};
    } catch (const APIError& error) {
        // A refusal with delivery "unknown" and a challenge id still yields a challenge, marked by
        // the true below, so the login can go on. Other refusals pass through unchanged; an id
        // that is present but no UUID becomes RESPONSE_FORMAT.
        if (text(error.body(), "delivery") != "unknown" || !error.body().contains("challengeId")) {
            throw;
        }
        return LoginChallenge{challengeOf(error.body()), true};
    }
}

// Gives nullopt when the refusal names no numeric wait: 30 becomes 30.0, the string "30" counts as
// none.
std::optional<double> resendWait(const APIError& refusal) {
    const auto& body = refusal.body();
    const auto after = body.find("retryAfter");
    if (after == body.end() || !after->is_number()) {
        return std::nullopt;
    }
    return after->get<double>();
}

Identity verifyLogin(KestoService& service, const LoginVerification& verification,
                     std::stop_token stop) {
    Json body{{"action", "verify_login"},
              {"challengeId", verification.challengeId},
              {"code", verification.code}};
    // A second-factor code is sent only together with its method. Without a method it is dropped,
    // and an empty code is left out while the method still goes.
    if (verification.factorMethod) {
        body["factorMethod"] = *verification.factorMethod;
        if (verification.secondFactorCode && !verification.secondFactorCode->empty()) {
            body["secondFactorCode"] = *verification.secondFactorCode;
        }
    }
    if (verification.sendSecondFactor) {
        body["sendSecondFactor"] = true;
    }
    const auto reply = service.call("identity", body, std::nullopt, stop);
    auto login = text(reply, "login");
    auto credential = text(reply, "credential");
    if (!login || !credential || !isIdentityCredential(*credential)) {
        throw SignerFailure("RESPONSE_FORMAT");
    }
    return Identity{std::move(*login), std::move(*credential)};
}

// The mere presence of "secondFactorRequired" makes this an offer. Nullopt means the refusal is
// not about a second factor; an empty list means one is required, but no method known here is
// available. For example, ["google", "sms"] with the telegram backup on and 3 recovery codes left
// gives google, telegram, recovery.
std::optional<std::vector<std::string>> secondFactorOffer(const APIError& refusal) {
    const auto& body = refusal.body();
    const auto required = body.find("secondFactorRequired");
    if (required == body.end()) {
        return std::nullopt;
    }
    const auto supported = [](const std::string& method) {
        return method == "google" || method == "telegram" || method == "recovery";
    };
    std::vector<std::string> methods;
    // The service may name one method as a string or several in an array; unknown names are
    // skipped, not refused.
    if (required->is_string()) {
        if (supported(required->get<std::string>())) {
            methods.push_back(required->get<std::string>());
        }
    } else if (required->is_array()) {
        for (const auto& item : *required) {
            if (item.is_string() && supported(item.get<std::string>())) {
                methods.push_back(item.get<std::string>());
            }
        }
    }
    // Backup methods go behind the required ones, and one that is already listed is not repeated.
    const auto add = [&methods](const char* method) {
        if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
            methods.emplace_back(method);
        }
    };
    if (flag(body, "telegramBackupEnabled")) {
        add("telegram");
    }
    // The type test comes before get, so a count of another type offers nothing, just as 0 does.
    if (const auto remaining = body.find("recoveryCodesRemaining");
        remaining != body.end() && remaining->is_number_integer() &&
        remaining->get<long long>() > 0) {
        add("recovery");
    }
    return methods;
}

void logout(KestoService& service, const Identity& identity, std::stop_token stop) {
    auto body = identity.toJSON();
    body["action"] = "logout";
    // Only these two failure types are swallowed; an exception of another type still reaches the
    // caller.
    try {
        (void)service.call("identity", body, std::nullopt, stop);
    } catch (const SignerFailure&) {
        // The account is forgotten locally whatever the service answers.
    } catch (const APIError&) {
    }
}

Json devices(KestoService& service, const std::optional<Identity>& identity, std::stop_token stop) {
    const auto reply =
        service.call("remote", accountRequest(identity, "devices"), std::nullopt, stop);
    const auto found = reply.find("supportedPlatforms");
    // The list must hold nothing but strings and include this platform's name. A single item of
    // another type rejects the whole list, even if the name is in it.
    const bool supported =
        found != reply.end() && found->is_array() &&
        std::all_of(found->begin(), found->end(),
                    [](const Json& item) { return item.is_string(); }) &&
        std::find(found->begin(), found->end(), Json(platformText().platformName)) != found->end();
    if (!supported) {
        throw SignerFailure("SERVER_MAC_NOT_SUPPORTED");
    }
    return reply;
}

std::string pairCode(KestoService& service, const std::optional<Identity>& identity,
                     std::stop_token stop) {
    const auto reply =
        service.call("remote", accountRequest(identity, "pair_code"), std::nullopt, stop);
    auto code = text(reply, "code");
    if (!code || !isCredential(*code)) {
        throw SignerFailure("RESPONSE_FORMAT");
    }
    return std::move(*code);
}

void pair(KestoService& service, const Connection& connection, const Enrollment& enrollment,
          std::stop_token stop) {
    const Json body{{"action", "pair"},
                    {"code", enrollment.code},
                    {"name", enrollment.name},
                    {"certificate", connection.certificate.certificate},
                    {"deviceId", connection.id.lower()},
                    {"deviceToken", connection.token},
                    {"platform", platformText().platformName}};
    const auto reply = service.call("remote", body, std::nullopt, stop);
    const auto id = text(reply, "id");
    const auto parsed = id ? Uuid::parse(*id) : std::nullopt;
    const auto token = text(reply, "token");
    // The service must echo both the id and the token. Ids are compared parsed rather than as
    // text, and a missing token is an empty optional, which equals no string and so fails here
    // too.
    if (!parsed || *parsed != connection.id || token != connection.token) {
        throw SignerFailure("SIGNER_MISMATCH");
    }
}

DeviceStatus deviceStatus(KestoService& service, const Connection& connection,
                          std::stop_token stop) {
    return service.status(connection, stop);
}

DeviceStatus checkedDeviceStatus(const Connection& connection, const Json& reply) {
    auto status = fromJSON<DeviceStatus>(reply, JsonForm::service);
    // Only the reply's thumbprint is upper-cased, so the connection's must already be in upper
    // case: "ab12" matches a stored "AB12".
    if (status.id != connection.id ||
        upperCase(status.thumbprint) != connection.certificate.thumbprint) {
        throw SignerFailure("SIGNER_MISMATCH");
    }
    return status;
}

PollReply poll(KestoService& service, const Connection& connection, std::stop_token stop) {
    const auto reply = service.agent(connection, Json{{"action", "poll"}}, stop);
    if (flag(reply, "paused")) {
        return PollReply{true, Json()}; // the job, if any, is not read
    }
    const auto job = reply.find("job");
    // A missing or null job means that there is no work, not a malformed reply.
    if (job == reply.end() || !job->is_object()) {
        return PollReply{};
    }
    return PollReply{false, *job};
}

// Decoding is kept apart from poll, so poll can return a job object whose fields turn out to be
// unreadable, and the failure shows up here.
SigningJob PollReply::decodedJob() const {
    return fromJSON<SigningJob>(job, JsonForm::service);
}

void complete(KestoService& service, const Connection& connection, const SigningResult& result,
              std::stop_token stop) {
    // An outcome without a signature is a failed one, whatever its flag says.
    const bool signed_ = !result.failed && result.signature.has_value();
    // The flag and the signature cannot contradict each other: a result marked failed that still
    // holds a signature goes out as failed, without it.
    Json body{{"action", "complete"},
              {"jobId", result.jobId.lower()},
              {"lease", result.lease},
              {"failed", !signed_}};
    if (signed_) {
        body["signature"] = *result.signature;
    }
    try {
        (void)service.agent(connection, body, stop);
    } catch (const APIError& error) {
        // A 409 ends the call normally, so a normal return does not prove that the service took
        // this result.
        if (error.status() != 409) {
            throw;
        }
    }
}

void disconnect(KestoService& service, const Connection& connection, std::stop_token stop) {
    try {
        (void)service.agent(connection, Json{{"action", "disconnect"}}, stop);
    } catch (const APIError& error) {
        // A 401 counts as done: the service no longer accepts the credential, which leaves nothing
        // to disconnect.
        if (error.status() != 401) {
            throw;
        }
    }
}

// Rethrowing is the way to learn the type behind an exception_ptr. Only an APIError with status
// 401 or 403 gives true; a null pointer, which must not be rethrown, and other errors such as a
// time-out give false.
bool revoked(std::exception_ptr error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const APIError& apiError) {
        return hasStatus(apiError, {401, 403});
    } catch (...) {
    }
    return false;
}

} // namespace kesto::protocol
