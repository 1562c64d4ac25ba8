#include "devkit/devservice/service_state.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "devkit/devservice/json_fields.hpp"

namespace kesto::devservice {
namespace {

// A device counts as online while its last poll is this recent.
constexpr double onlineSeconds = 30.0;

} // namespace

std::string maskedPhoneForLog(const std::string& phone) {
    if (phone.size() < 4) {
        return std::string(phone.size(), '*');
    }
    return phone.substr(0, 1) + std::string(phone.size() - 3, '*') + phone.substr(phone.size() - 2);
}

std::string maskedDevice(const Uuid& id) {
    return id.lower().substr(0, 8) + "…";
}

ServiceState::ServiceState(ServiceConfig config) : config_(std::move(config)) {}

Reply ServiceState::identity(const Json& request) {
    const auto action = textField(request, "action").value_or("");
    std::lock_guard lock(mutex_);
    if (action == "request_login") {
        return requestLogin(request);
    }
    if (action == "verify_login") {
        return verifyLogin(request);
    }
    if (action == "logout") {
        return logout(request);
    }
    return refusal(400, "Неизвестное действие.");
}

Reply ServiceState::remote(const Json& request, const std::string& bearer) {
    const auto action = textField(request, "action").value_or("");
    std::lock_guard lock(mutex_);
    if (action == "devices") {
        return devices(request);
    }
    if (action == "pair_code") {
        return pairCode(request);
    }
    if (action == "pair") {
        return pair(request);
    }
    if (action != "device_status" && action != "poll" && action != "complete" &&
        action != "disconnect") {
        return refusal(400, "Неизвестное действие.");
    }
    Device* device = bearerDevice(bearer);
    if (device == nullptr) {
        return refusal(401, "Устройство не подключено.", "unknown device");
    }
    Reply reply = action == "device_status" ? deviceStatus(*device)
                  : action == "poll"        ? poll(*device)
                  : action == "complete"    ? complete(*device, request)
                                            : disconnect(*device);
    if (reply.subject.empty()) {
        reply.subject = "device " + maskedDevice(device->id);
    }
    return reply;
}

ServiceState::Account& ServiceState::account(const std::string& phone) {
    auto [position, created] = accounts_.try_emplace(phone);
    if (created) {
        position->second.phone = phone;
        position->second.supportedPlatforms = config_.supportedPlatforms;
    }
    return position->second;
}

ServiceState::Account* ServiceState::signedIn(const Json& request) {
    const auto login = textField(request, "login");
    const auto password = textField(request, "password");
    if (!login || !password) {
        return nullptr;
    }
    const auto identity = identities_.find(*password);
    if (identity == identities_.end() || identity->second != *login) {
        return nullptr;
    }
    return &account(identity->second);
}

ServiceState::Device* ServiceState::bearerDevice(const std::string& bearer) {
    if (bearer.empty()) {
        return nullptr;
    }
    for (auto& [id, device] : devices_) {
        if (device.token == bearer && device.state == DeviceState::active) {
            return &device;
        }
    }
    return nullptr;
}

ServiceState::Device* ServiceState::deviceById(const std::string& id) {
    const auto uuid = Uuid::parse(id);
    if (!uuid) {
        return nullptr;
    }
    const auto device = devices_.find(*uuid);
    return device == devices_.end() ? nullptr : &device->second;
}

ServiceState::Job& ServiceState::addJob(const Device& device, Bytes document) {
    Job job;
    job.id = Uuid::random();
    job.device = device.id;
    job.document = std::move(document);
    job.created = config_.clock();
    jobs_.push_back(std::move(job));
    return jobs_.back();
}

// A lease that ran out without an outcome ends its job: the document is never offered again.
void ServiceState::expireLeases(Date now) {
    for (auto& job : jobs_) {
        if (job.state == JobState::leased && job.leaseEnd <= now) {
            job.state = JobState::expired;
        }
    }
}

bool ServiceState::online(const Device& device, Date now) const {
    return device.state == DeviceState::active && device.lastPoll &&
           (now - *device.lastPoll).count() < onlineSeconds;
}

Json ServiceState::deviceView(const Device& device, Date now) const {
    static constexpr const char* states[] = {"active", "revoked", "disconnected"};
    Json view{{"id", device.id.lower()},     {"name", device.name},
              {"platform", device.platform}, {"thumbprint", device.thumbprint},
              {"phone", device.phone},       {"state", states[static_cast<int>(device.state)]},
              {"paused", device.paused},     {"online", online(device, now)}};
    if (device.lastPoll) {
        view["lastPollAt"] = formatInternetDate(*device.lastPoll);
    }
    return view;
}

Json ServiceState::jobView(const Job& job) const {
    static constexpr const char* states[] = {"queued", "leased", "delivered", "expired"};
    Json view{{"id", job.id.lower()},
              {"deviceId", job.device.lower()},
              {"state", states[static_cast<int>(job.state)]},
              {"size", job.document.size()},
              {"sha256", digest(job.document)},
              {"leases", job.leases},
              {"createdAt", formatInternetDate(job.created)}};
    if (job.leases > 0) {
        view["leaseEndsAt"] = formatInternetDate(job.leaseEnd);
    }
    if (job.thumbprint) {
        view["thumbprint"] = *job.thumbprint;
    }
    if (job.expiresAt) {
        view["expiresAt"] = formatInternetDate(*job.expiresAt);
    }
    if (!job.name.empty()) {
        view["name"] = job.name;
    }
    if (!job.signature.empty()) {
        view["signature"] =
            job.details ? job.details->toJSON() : Json{{"size", job.signature.size()}};
    }
    if (!job.completions.empty()) {
        Json completes = Json::array();
        for (const auto& completion : job.completions) {
            Json entry{{"at", formatInternetDate(completion.at)}, {"status", completion.status}};
            if (completion.failed) {
                entry["failed"] = *completion.failed;
            }
            if (completion.signatureSha256) {
                entry["signatureSha256"] = *completion.signatureSha256;
            }
            completes.push_back(std::move(entry));
        }
        view["completes"] = std::move(completes);
    }
    if (job.state == JobState::delivered) {
        view["completedAt"] = formatInternetDate(*job.completed);
        view["failed"] = job.failed;
        if (job.verification) {
            view["verified"] = job.verification->verified;
            view["verification"] = job.verification->detail;
        }
    }
    return view;
}

Json ServiceState::accountView(const Account& account) const {
    return Json{{"phone", account.phone},
                {"login", account.phone},
                {"secondFactor", account.secondFactor},
                {"authenticatorCode", account.authenticatorCode},
                {"telegramBackupEnabled", account.telegramBackupEnabled},
                {"recoveryCodes", account.recoveryCodes},
                {"supportedPlatforms", account.supportedPlatforms}};
}

} // namespace kesto::devservice
