#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/date.hpp"
#include "core/records.hpp"
#include "core/uuid.hpp"
#include "devkit/devservice/signature_check.hpp"
#include "devkit/devservice/signature_details.hpp"

namespace kesto::devservice {

struct ServiceConfig {
    std::string fixedSmsCode; // empty: a random code for every challenge
    std::chrono::duration<double> leaseTime{300.0};
    int demoDocuments = 0; // enqueued for every newly paired device
    std::vector<std::string> supportedPlatforms{"macos", "linux"};
    std::function<Date()> clock = [] { return now(); };
};

// One answer of the service; `subject` (a masked phone or device) and `note` only feed the
// request log and never carry a credential.
struct Reply {
    int status = 200;
    Json body = Json::object();
    std::string subject;
    std::string note;
};

// The in-memory service: accounts, login challenges, identities, pairing codes, devices and
// signing jobs. Every operation takes the one lock, so HTTP threads may call it concurrently.
class ServiceState {
public:
    explicit ServiceState(ServiceConfig config);

    // The protocol: one request object of the identity or the remote endpoint. The bearer is the
    // credential of the "Authorization" header, empty when there was none.
    [[nodiscard]] Reply identity(const Json& request);
    [[nodiscard]] Reply remote(const Json& request, const std::string& bearer);

    // The control interface.
    [[nodiscard]] Reply lastSms(const std::string& phone);
    [[nodiscard]] Reply setUpAccount(const Json& request);
    [[nodiscard]] Reply enqueue(const Json& request);
    [[nodiscard]] Reply job(const std::string& id);
    [[nodiscard]] Reply pauseDevice(const std::string& id, const Json& request);
    [[nodiscard]] Reply revokeDevice(const std::string& id);
    [[nodiscard]] Json summary();

    // The web page.
    [[nodiscard]] Reply enqueueFile(const std::string& deviceId, Bytes document,
                                    const std::string& name);
    [[nodiscard]] Reply enqueueDemo(const std::string& deviceId, int number);
    // A job's document or delivered signature; nothing for an unknown job or no signature.
    [[nodiscard]] std::optional<Bytes> jobDocument(const std::string& id);
    [[nodiscard]] std::optional<Bytes> jobSignature(const std::string& id);

private:
    struct Account {
        std::string phone;
        std::vector<std::string> secondFactor; // methods the account asks for; none: SMS only
        std::string authenticatorCode;
        bool telegramBackupEnabled = false;
        std::vector<std::string> recoveryCodes;
        std::vector<std::string> supportedPlatforms;
        std::string telegramCode; // the last code sent by Telegram, until used
        std::string lastSmsCode;
        std::optional<Uuid> lastChallenge;
        std::optional<Date> lastRequest;
    };
    struct Challenge {
        std::string phone;
        std::string code;
        Date issued;
        int attempts = 0;
    };
    struct PairCode {
        std::string phone;
        Date expires;
    };
    enum class DeviceState { active, revoked, disconnected };
    struct Device {
        Uuid id;
        std::string token;
        std::string phone;
        std::string name;
        std::string platform;
        Bytes certificate;
        std::string thumbprint;
        std::string pairCode;
        DeviceState state = DeviceState::active;
        bool paused = false;
        std::optional<Date> lastPoll;
    };
    enum class JobState { queued, leased, delivered, expired };
    // One `complete` the service answered for a job, as handed in.
    struct Completion {
        Date at;
        int status = 0;
        std::optional<bool> failed;
        std::optional<std::string> signatureSha256; // of the delivered bytes
    };
    struct Job {
        Uuid id;
        Uuid device;
        Bytes document;
        std::optional<std::string> thumbprint; // sent instead of the device's own
        std::optional<Date> expiresAt;         // sent instead of the lease's end
        Date created;
        JobState state = JobState::queued;
        std::string lease;
        Date leaseEnd;
        int leases = 0;
        std::optional<Date> completed;
        bool failed = false;
        std::optional<SignatureCheck> verification;
        std::string name; // what the page shows: the uploaded file's name or a demo title
        Bytes signature;  // as delivered
        std::optional<SignatureDetails> details;
        std::vector<Completion> completions;
    };

    // Identity endpoint.
    Reply requestLogin(const Json& request);
    Reply verifyLogin(const Json& request);
    Reply logout(const Json& request);
    // Remote endpoint: account actions, pairing, device actions.
    Reply devices(const Json& request);
    Reply pairCode(const Json& request);
    Reply pair(const Json& request);
    Reply deviceStatus(Device& device);
    Reply poll(Device& device);
    Reply complete(Device& device, const Json& request);
    Reply disconnect(Device& device);

    Account& account(const std::string& phone);
    Account* signedIn(const Json& request);
    Device* bearerDevice(const std::string& bearer);
    Device* deviceById(const std::string& id);
    Job& addJob(const Device& device, Bytes document);
    Job* jobById(const std::string& id);
    void expireLeases(Date now);
    Json deviceView(const Device& device, Date now) const;
    Json jobView(const Job& job) const;
    Json accountView(const Account& account) const;
    bool online(const Device& device, Date now) const;

    ServiceConfig config_;
    std::mutex mutex_;
    std::map<std::string, Account> accounts_; // by phone, "7" and ten digits
    std::map<Uuid, Challenge> challenges_;
    std::map<std::string, std::string> identities_; // identity credential -> phone
    std::map<std::string, PairCode> pairCodes_;
    std::map<Uuid, Device> devices_;
    std::vector<Job> jobs_; // in the order they were enqueued
};

// "7*******67": enough of a phone to follow a log, not enough to identify the person.
[[nodiscard]] std::string maskedPhoneForLog(const std::string& phone);
// The first group of a device id, enough to follow one device in a log.
[[nodiscard]] std::string maskedDevice(const Uuid& id);

} // namespace kesto::devservice
