// The control interface: what tests and the demo read and change behind the protocol's back.
#include <regex>

#include "core/base64.hpp"
#include "devkit/devservice/json_fields.hpp"
#include "devkit/devservice/service_state.hpp"

namespace kesto::devservice {
namespace {

// A list of strings from the request, or nothing when the member is absent; throws on any
// other value so that a typo in a test does not pass silently.
std::optional<std::vector<std::string>> textList(const Json& request, const char* key) {
    const auto member = request.find(key);
    if (member == request.end()) {
        return std::nullopt;
    }
    if (!member->is_array() ||
        !std::all_of(member->begin(), member->end(), [](const Json& v) { return v.is_string(); })) {
        throw std::invalid_argument(std::string(key) + " must be a list of strings");
    }
    return member->get<std::vector<std::string>>();
}

} // namespace

Reply ServiceState::lastSms(const std::string& phone) {
    std::lock_guard lock(mutex_);
    const auto account = accounts_.find(phone);
    if (account == accounts_.end() || account->second.lastSmsCode.empty()) {
        return refusal(404, "no SMS code was sent to this phone");
    }
    Json body{{"phone", phone}, {"code", account->second.lastSmsCode}};
    if (account->second.lastChallenge && challenges_.contains(*account->second.lastChallenge)) {
        body["challengeId"] = account->second.lastChallenge->lower();
    }
    if (!account->second.telegramCode.empty()) {
        body["telegramCode"] = account->second.telegramCode;
    }
    return Reply{200, std::move(body), {}, {}};
}

Reply ServiceState::setUpAccount(const Json& request) {
    static const std::regex phonePattern("7[0-9]{10}");
    const auto phone = textField(request, "phone");
    if (!phone || !std::regex_match(*phone, phonePattern)) {
        return refusal(400, "phone must be \"7\" followed by ten digits");
    }
    std::optional<std::vector<std::string>> secondFactor, recoveryCodes, platforms;
    try {
        secondFactor = textList(request, "secondFactor");
        recoveryCodes = textList(request, "recoveryCodes");
        platforms = textList(request, "supportedPlatforms");
    } catch (const std::invalid_argument& error) {
        return refusal(400, error.what());
    }
    std::lock_guard lock(mutex_);
    Account& account = this->account(*phone);
    if (secondFactor) {
        account.secondFactor = *secondFactor;
    }
    if (recoveryCodes) {
        account.recoveryCodes = *recoveryCodes;
    }
    if (platforms) {
        account.supportedPlatforms = *platforms;
    }
    if (const auto code = textField(request, "authenticatorCode")) {
        account.authenticatorCode = *code;
    }
    if (const auto telegram = request.find("telegramBackupEnabled");
        telegram != request.end() && telegram->is_boolean()) {
        account.telegramBackupEnabled = telegram->get<bool>();
    }
    return Reply{200, accountView(account), {}, {}};
}

Reply ServiceState::enqueue(const Json& request) {
    const auto document = textField(request, "document");
    const auto bytes = document ? base64Decode(*document) : std::nullopt;
    if (!bytes) {
        return refusal(400, "document must be standard Base64");
    }
    std::optional<Date> expiresAt;
    if (const auto text = textField(request, "expiresAt")) {
        expiresAt = parseInternetDate(*text);
        if (!expiresAt) {
            return refusal(400, "expiresAt must be an RFC 3339 date-time");
        }
    }
    std::lock_guard lock(mutex_);
    Device* device = deviceById(textField(request, "deviceId").value_or(""));
    if (device == nullptr) {
        return refusal(404, "no such device");
    }
    Job& job = addJob(*device, *bytes);
    job.thumbprint = textField(request, "thumbprint");
    job.expiresAt = expiresAt;
    return Reply{201, jobView(job), {}, {}};
}

Reply ServiceState::job(const std::string& id) {
    const auto uuid = Uuid::parse(id);
    std::lock_guard lock(mutex_);
    expireLeases(config_.clock());
    for (const auto& job : jobs_) {
        if (uuid && job.id == *uuid) {
            return Reply{200, jobView(job), {}, {}};
        }
    }
    return refusal(404, "no such job");
}

Reply ServiceState::pauseDevice(const std::string& id, const Json& request) {
    const auto paused = request.find("paused");
    if (paused != request.end() && !paused->is_boolean()) {
        return refusal(400, "paused must be true or false");
    }
    std::lock_guard lock(mutex_);
    Device* device = deviceById(id);
    if (device == nullptr) {
        return refusal(404, "no such device");
    }
    device->paused = paused == request.end() || paused->get<bool>();
    return Reply{200, deviceView(*device, config_.clock()), {}, {}};
}

Reply ServiceState::revokeDevice(const std::string& id) {
    std::lock_guard lock(mutex_);
    Device* device = deviceById(id);
    if (device == nullptr) {
        return refusal(404, "no such device");
    }
    device->state = DeviceState::revoked;
    return Reply{200, deviceView(*device, config_.clock()), {}, {}};
}

Json ServiceState::summary() {
    std::lock_guard lock(mutex_);
    const Date now = config_.clock();
    expireLeases(now);
    Json devices = Json::array();
    for (const auto& [id, device] : devices_) {
        devices.push_back(deviceView(device, now));
    }
    Json jobs = Json::array();
    for (const auto& job : jobs_) {
        jobs.push_back(jobView(job));
    }
    return Json{{"devices", std::move(devices)}, {"jobs", std::move(jobs)}};
}

} // namespace kesto::devservice
