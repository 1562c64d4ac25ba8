// Account checks, pairing and the signing device's own actions.
#include <algorithm>
#include <memory>

#include <openssl/x509.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/random.hpp"
#include "devkit/devservice/demo_documents.hpp"
#include "devkit/devservice/json_fields.hpp"
#include "devkit/devservice/service_state.hpp"

namespace kesto::devservice {
namespace {

constexpr double pairCodeLifetime = 600.0; // seconds

bool isCertificate(const Bytes& der) {
    const unsigned char* data = der.data();
    X509* certificate = d2i_X509(nullptr, &data, static_cast<long>(der.size()));
    const bool whole = certificate != nullptr && data == der.data() + der.size();
    X509_free(certificate);
    return whole;
}

std::size_t characters(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

} // namespace

Reply ServiceState::devices(const Json& request) {
    const Account* account = signedIn(request);
    if (account == nullptr) {
        return refusal(401, "Вход не выполнен.");
    }
    const Date now = config_.clock();
    Json list = Json::array();
    for (const auto& [id, device] : devices_) {
        if (device.phone == account->phone && device.state == DeviceState::active) {
            list.push_back(deviceView(device, now));
        }
    }
    return Reply{200,
                 Json{{"supportedPlatforms", account->supportedPlatforms}, {"devices", list}},
                 "phone " + maskedPhoneForLog(account->phone),
                 {}};
}

Reply ServiceState::pairCode(const Json& request) {
    const Account* account = signedIn(request);
    if (account == nullptr) {
        return refusal(401, "Вход не выполнен.");
    }
    const std::string code = newCredential();
    const Date expires = config_.clock() + std::chrono::duration<double>(pairCodeLifetime);
    pairCodes_[code] = PairCode{account->phone, expires};
    return Reply{200,
                 Json{{"code", code}, {"expiresAt", formatInternetDate(expires)}},
                 "phone " + maskedPhoneForLog(account->phone),
                 {}};
}

Reply ServiceState::pair(const Json& request) {
    const auto code = textField(request, "code");
    const auto name = textField(request, "name");
    const auto certificateText = textField(request, "certificate");
    const auto idText = textField(request, "deviceId");
    const auto token = textField(request, "deviceToken");
    const auto platform = textField(request, "platform");
    const auto id = idText ? Uuid::parse(*idText) : std::nullopt;
    const auto certificate = certificateText ? base64Decode(*certificateText) : std::nullopt;
    if (!code || !name || !id || !token || !isCredential(*token) || !platform) {
        return refusal(400, "Запрос привязки неполон.");
    }
    const std::string subject = "device " + maskedDevice(*id);
    if (!certificate || certificate->empty() || !isCertificate(*certificate)) {
        return refusal(400, "Сертификат не читается.", subject);
    }
    if (name->empty() || characters(*name) > 100) {
        return refusal(400, "Имя устройства должно быть от 1 до 100 символов.", subject);
    }
    const Reply paired{200, Json{{"id", id->lower()}, {"token", *token}}, subject, {}};

    // A repeated pair of the same device with the same credential, certificate and code is
    // answered as the first one was; anything else is a conflict with the registered device.
    if (const auto existing = devices_.find(*id); existing != devices_.end()) {
        const Device& device = existing->second;
        const bool same = device.state == DeviceState::active && device.token == *token &&
                          device.certificate == *certificate && device.pairCode == *code;
        return same ? paired : refusal(409, "Устройство уже подключено.", subject);
    }
    const auto pairing = pairCodes_.find(*code);
    if (pairing == pairCodes_.end() || pairing->second.expires <= config_.clock()) {
        return refusal(400, "Код привязки недействителен. Получите новый код.", subject);
    }
    const Account& account = this->account(pairing->second.phone);
    if (std::find(account.supportedPlatforms.begin(), account.supportedPlatforms.end(),
                  *platform) == account.supportedPlatforms.end()) {
        return refusal(400, "Эта платформа не поддерживается.", subject);
    }
    if (std::any_of(devices_.begin(), devices_.end(),
                    [&](const auto& entry) { return entry.second.token == *token; })) {
        return refusal(409, "Этот ключ устройства уже зарегистрирован.", subject);
    }

    Device device;
    device.id = *id;
    device.token = *token;
    device.phone = account.phone;
    device.name = *name;
    device.platform = *platform;
    device.certificate = *certificate;
    const auto thumbprint = sha1(certificate->data(), certificate->size());
    device.thumbprint = toHex(thumbprint.data(), thumbprint.size(), true);
    device.pairCode = *code;
    pairCodes_.erase(pairing);
    const Device& registered = devices_.emplace(*id, std::move(device)).first->second;
    for (int number = 1; number <= config_.demoDocuments; ++number) {
        addJob(registered, demoDocument(number, registered.name)).name = demoDocumentTitle(number);
    }
    return paired;
}

Reply ServiceState::deviceStatus(Device& device) {
    const Date now = config_.clock();
    Json body{{"id", device.id.lower()},         {"name", device.name},
              {"thumbprint", device.thumbprint}, {"online", online(device, now)},
              {"paused", device.paused},         {"platform", device.platform}};
    return Reply{200, std::move(body), {}, {}};
}

Reply ServiceState::poll(Device& device) {
    const Date now = config_.clock();
    device.lastPoll = now;
    if (device.paused) {
        return Reply{200, Json{{"paused", true}}, {}, "paused"};
    }
    expireLeases(now);
    const auto next = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& job) {
        return job.device == device.id && job.state == JobState::queued;
    });
    if (next == jobs_.end()) {
        return Reply{200, Json{{"paused", false}}, {}, "no job"};
    }
    next->state = JobState::leased;
    next->lease = newCredential();
    next->leaseEnd = now + config_.leaseTime;
    ++next->leases;
    Json job{{"id", next->id.lower()},
             {"lease", next->lease},
             {"xml", base64Encode(next->document)},
             {"sha256", digest(next->document)},
             {"thumbprint", next->thumbprint.value_or(device.thumbprint)},
             {"expiresAt", formatInternetDate(next->expiresAt.value_or(next->leaseEnd))}};
    return Reply{
        200, Json{{"paused", false}, {"job", std::move(job)}}, {}, "job " + next->id.lower()};
}

Reply ServiceState::complete(Device& device, const Json& request) {
    const auto idText = textField(request, "jobId");
    const auto id = idText ? Uuid::parse(*idText) : std::nullopt;
    if (!id) {
        return refusal(400, "Не указано задание.");
    }
    const auto job = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& candidate) {
        return candidate.id == *id && candidate.device == device.id;
    });
    if (job == jobs_.end()) {
        return refusal(404, "Задание не найдено.");
    }
    const Date now = config_.clock();
    // Every answer is kept with what was handed in, so that a test can tell whether an
    // outcome once accepted was ever followed by another.
    const auto answered = [&](Reply reply) {
        Completion completion{.at = now, .status = reply.status};
        if (const auto failed = request.find("failed");
            failed != request.end() && failed->is_boolean()) {
            completion.failed = failed->get<bool>();
        }
        if (const auto text = textField(request, "signature")) {
            if (const auto bytes = base64Decode(*text)) {
                completion.signatureSha256 = digest(*bytes);
            }
        }
        job->completions.push_back(std::move(completion));
        return reply;
    };
    expireLeases(now);
    if (job->state != JobState::leased || textField(request, "lease") != job->lease) {
        Reply reply = refusal(409, "Результат для этого задания больше не принимается.");
        reply.note = "job " + job->id.lower();
        return answered(std::move(reply));
    }
    const auto failed = request.find("failed");
    const auto signatureText = textField(request, "signature");
    if (failed == request.end() || !failed->is_boolean() ||
        (failed->get<bool>() == request.contains("signature"))) {
        return answered(refusal(400, "Результат задания неполон."));
    }
    std::optional<Bytes> signature;
    if (!failed->get<bool>()) {
        signature = signatureText ? base64Decode(*signatureText) : std::nullopt;
        if (!signature || signature->empty()) {
            return answered(refusal(400, "Подпись не читается."));
        }
    }
    job->state = JobState::delivered;
    job->completed = now;
    job->failed = failed->get<bool>();
    if (signature) {
        job->verification = checkSignature(job->document, *signature, device.certificate);
        job->details = describeSignature(*signature, device.certificate);
        job->signature = std::move(*signature);
    }
    const std::string outcome = job->failed ? "failed"
                                : job->verification->verified
                                    ? "signed, verified"
                                    : "signed, NOT verified: " + job->verification->detail;
    return answered(Reply{200, Json::object(), {}, "job " + job->id.lower() + " " + outcome});
}

Reply ServiceState::disconnect(Device& device) {
    device.state = DeviceState::disconnected;
    return Reply{200, Json::object(), {}, {}};
}

} // namespace kesto::devservice
