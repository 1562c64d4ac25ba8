// Sign-in: SMS challenges, the second factor, identity credentials.
#include <algorithm>
#include <cmath>
#include <regex>

#include "core/random.hpp"
#include "core/settings.hpp"
#include "devkit/devservice/json_fields.hpp"
#include "devkit/devservice/service_state.hpp"

namespace kesto::devservice {
namespace {

constexpr double smsInterval = 60.0;        // seconds between two codes for one phone
constexpr double challengeLifetime = 600.0; // seconds a code may be typed
constexpr int challengeAttempts = 10;       // verify_login calls per challenge, factors included

std::string randomDigits(std::size_t count) {
    std::string digits;
    while (digits.size() < count) {
        const Bytes random = randomBytes(count);
        for (const auto byte : random) {
            if (byte < 250 && digits.size() < count) { // 250 = 25 * 10 keeps digits uniform
                digits.push_back(static_cast<char>('0' + byte % 10));
            }
        }
    }
    return digits;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

Reply ServiceState::requestLogin(const Json& request) {
    static const std::regex phonePattern("7[0-9]{10}");
    const auto phone = textField(request, "phone");
    if (!phone || !std::regex_match(*phone, phonePattern)) {
        return refusal(400, "Введите номер телефона полностью.");
    }
    const Date now = config_.clock();
    Account& account = this->account(*phone);
    const std::string subject = "phone " + maskedPhoneForLog(*phone);
    if (account.lastRequest) {
        const double waited = (now - *account.lastRequest).count();
        if (waited < smsInterval) {
            const double retryAfter = std::ceil(smsInterval - waited);
            Reply reply = refusal(429,
                                  "Новый код можно запросить через " +
                                      std::to_string(static_cast<int>(retryAfter)) + " с.",
                                  subject);
            reply.body["retryAfter"] = retryAfter;
            return reply;
        }
    }
    if (account.lastChallenge) {
        challenges_.erase(*account.lastChallenge); // a new code replaces the old one
    }
    const Uuid id = Uuid::random();
    const std::string code = config_.fixedSmsCode.empty() ? randomDigits(6) : config_.fixedSmsCode;
    challenges_[id] = Challenge{*phone, code, now, 0};
    account.lastChallenge = id;
    account.lastSmsCode = code;
    account.lastRequest = now;
    return Reply{200, Json{{"challengeId", id.lower()}}, subject, "SMS code " + code};
}

Reply ServiceState::verifyLogin(const Json& request) {
    const auto challengeText = textField(request, "challengeId");
    const auto id = challengeText ? Uuid::parse(*challengeText) : std::nullopt;
    const auto found = id ? challenges_.find(*id) : challenges_.end();
    const Date now = config_.clock();
    if (found == challenges_.end() || (now - found->second.issued).count() >= challengeLifetime) {
        if (found != challenges_.end()) {
            challenges_.erase(found);
        }
        return refusal(400, "Код устарел. Запросите новый код.");
    }
    Challenge& challenge = found->second;
    const std::string subject = "phone " + maskedPhoneForLog(challenge.phone);
    if (++challenge.attempts > challengeAttempts) {
        challenges_.erase(found);
        return refusal(429, "Слишком много попыток. Запросите новый код.", subject);
    }
    if (textField(request, "code") != challenge.code) {
        return refusal(401, "Неверный код из СМС.", subject);
    }

    Account& account = this->account(challenge.phone);
    if (!account.secondFactor.empty()) {
        const auto askAgain = [&](int status, std::string error) {
            Reply reply = refusal(status, std::move(error), subject);
            reply.body["secondFactorRequired"] = account.secondFactor;
            reply.body["telegramBackupEnabled"] = account.telegramBackupEnabled;
            reply.body["recoveryCodesRemaining"] = account.recoveryCodes.size();
            return reply;
        };
        const auto method = textField(request, "factorMethod");
        if (!method) {
            return askAgain(401, "Подтвердите вход вторым фактором.");
        }
        const bool offered = contains(account.secondFactor, *method) ||
                             (*method == "telegram" && account.telegramBackupEnabled) ||
                             (*method == "recovery" && !account.recoveryCodes.empty());
        if (!offered) {
            return askAgain(400, "Этот способ подтверждения недоступен.");
        }
        if (request.value("sendSecondFactor", Json()) == Json(true)) {
            if (*method != "telegram") {
                return askAgain(400, "Код можно отправить только в Telegram.");
            }
            account.telegramCode = randomDigits(6);
            return askAgain(401, "Код отправлен в Telegram.");
        }
        const auto code = textField(request, "secondFactorCode");
        if (!code) {
            return askAgain(401, "Введите код второго фактора.");
        }
        bool accepted = false;
        if (*method == "google") {
            accepted = !account.authenticatorCode.empty() && *code == account.authenticatorCode;
        } else if (*method == "telegram") {
            accepted = !account.telegramCode.empty() && *code == account.telegramCode;
            if (accepted) {
                account.telegramCode.clear();
            }
        } else if (*method == "recovery") {
            const auto used =
                std::find(account.recoveryCodes.begin(), account.recoveryCodes.end(), *code);
            accepted = used != account.recoveryCodes.end();
            if (accepted) {
                account.recoveryCodes.erase(used);
            }
        }
        if (!accepted) {
            return askAgain(401, "Неверный код второго фактора.");
        }
    }

    challenges_.erase(found);
    const std::string credential = settings::identityCredentialPrefix() + newCredential();
    identities_[credential] = account.phone;
    return Reply{200, Json{{"login", account.phone}, {"credential", credential}}, subject, {}};
}

Reply ServiceState::logout(const Json& request) {
    const Account* account = signedIn(request);
    if (account == nullptr) {
        return refusal(401, "Вход не выполнен.");
    }
    const std::string subject = "phone " + maskedPhoneForLog(account->phone);
    identities_.erase(request.at("password").get<std::string>());
    return Reply{200, Json::object(), subject, {}};
}

} // namespace kesto::devservice
