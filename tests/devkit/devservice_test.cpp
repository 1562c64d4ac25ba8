#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/random.hpp"
#include "core/settings.hpp"
#include "devkit/devservice/options.hpp"
#include "tests/devkit/devservice_fixture.hpp"

namespace kesto::testing {
namespace {

using ::testing::HasSubstr;

const std::string phone = "79991234567";
const Bytes document{'<', 'd', 'o', 'c', '/', '>'};

Json with(Json body, const char* key, Json value) {
    body[key] = std::move(value);
    return body;
}

std::string thumbprintOf(const Bytes& certificate) {
    const auto hash = sha1(certificate.data(), certificate.size());
    return toHex(hash.data(), hash.size(), true);
}

// The whole road of one document, driven only through the protocol and the control interface.
TEST_F(DevServiceTest, SignedDocumentIsVerifiedAndOnlyOneOutcomeIsAccepted) {
    const Json account = signIn(phone);
    EXPECT_TRUE(
        std::regex_match(account["password"].get<std::string>(),
                         std::regex(settings::identityCredentialPrefix() + "[A-Za-z0-9_-]{43}")));
    const Answer devices = remote(with(account, "action", "devices"));
    ASSERT_EQ(devices.status, 200);
    EXPECT_THAT(devices.body["supportedPlatforms"], ::testing::Contains("macos"));

    const PairedDevice mac = pair(account, *signer_);
    const Answer before = device(mac, {{"action", "device_status"}});
    ASSERT_EQ(before.status, 200);
    EXPECT_EQ(before.body["id"], mac.id);
    EXPECT_EQ(before.body["thumbprint"], thumbprintOf(signer_->certificate()));
    EXPECT_EQ(before.body["online"], false);
    EXPECT_EQ(before.body["paused"], false);

    const std::string jobId = enqueue(mac, document);
    const Answer polled = device(mac, {{"action", "poll"}});
    ASSERT_EQ(polled.status, 200);
    const Json& job = polled.body["job"];
    EXPECT_EQ(job["id"], jobId);
    EXPECT_TRUE(isCredential(job["lease"].get<std::string>()));
    EXPECT_EQ(base64Decode(job["xml"].get<std::string>()), document);
    EXPECT_EQ(job["sha256"], digest(document));
    EXPECT_EQ(job["thumbprint"], before.body["thumbprint"]);
    EXPECT_TRUE(parseInternetDate(job["expiresAt"].get<std::string>()));
    EXPECT_EQ(device(mac, {{"action", "device_status"}}).body["online"], true);

    const Bytes signature = signer_->sign(document);
    const Json outcome{{"action", "complete"},
                       {"jobId", jobId},
                       {"lease", job["lease"]},
                       {"failed", false},
                       {"signature", base64Encode(signature)}};
    EXPECT_EQ(device(mac, outcome).status, 200);
    const Answer read = get("/dev/jobs/" + jobId);
    EXPECT_EQ(read.body["state"], "delivered");
    EXPECT_EQ(read.body["failed"], false);
    EXPECT_EQ(read.body["verified"], true) << read.body;

    EXPECT_EQ(device(mac, outcome).status, 409);
    auto failedLater = with(outcome, "failed", true);
    failedLater.erase("signature");
    EXPECT_EQ(device(mac, failedLater).status, 409);
    EXPECT_EQ(device(mac, {{"action", "poll"}}).body, Json({{"paused", false}}));

    // Every answered `complete` is kept with what it handed in.
    const auto completes = get("/dev/jobs/" + jobId).body["completes"];
    ASSERT_EQ(completes.size(), 3u) << completes;
    const std::vector<std::tuple<int, bool, bool>> expected{
        {200, false, true}, {409, false, true}, {409, true, false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [status, failed, signedOne] = expected[i];
        EXPECT_EQ(completes[i]["status"], status) << i;
        EXPECT_EQ(completes[i]["failed"], failed) << i;
        EXPECT_EQ(completes[i].value("signatureSha256", ""), signedOne ? digest(signature) : "")
            << i;
        EXPECT_TRUE(parseInternetDate(completes[i]["at"].get<std::string>())) << i;
    }

    EXPECT_EQ(post("/dev/devices/" + mac.id + "/revoke", Json::object()).status, 200);
    EXPECT_EQ(device(mac, {{"action", "poll"}}).status, 401);

    // The log shows the SMS code it is there to show, and no credential.
    const auto lines = logLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const auto& line) { return line.find("SMS code") != line.npos; }));
    for (const auto& line : lines) {
        for (const auto& secret :
             {account["password"].get<std::string>(), mac.token, job["lease"].get<std::string>()}) {
            EXPECT_THAT(line, ::testing::Not(HasSubstr(secret)));
        }
    }
}

TEST_F(DevServiceTest, DeliveredSignaturesAreCheckedIndependently) {
    const PairedDevice mac = pair(signIn(phone), *signer_);
    const Bytes other{'o', 't', 'h', 'e', 'r'};
    const struct {
        const char* name;
        Bytes signature;
        bool verified;
        const char* detail;
    } cases[] = {
        {"valid", signer_->sign(document), true, "verified"},
        {"another document", signer_->sign(other), false, "does not verify"},
        {"signingTime added", signer_->sign(document, GostSigner::Flaw::signingTime), false,
         "signed attribute"},
        {"signingCertificateV2 of another certificate",
         signer_->sign(document, GostSigner::Flaw::foreignCertHash), false,
         "signingCertificateV2 does not name"},
        {"another key", stranger_->sign(document), false, "registered certificate"},
        {"not CMS", Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, false, "CMS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jobId = enqueue(mac, document);
        const Answer polled = device(mac, {{"action", "poll"}});
        ASSERT_EQ(polled.body["job"]["id"], jobId);
        const Answer completed = device(mac, {{"action", "complete"},
                                              {"jobId", jobId},
                                              {"lease", polled.body["job"]["lease"]},
                                              {"failed", false},
                                              {"signature", base64Encode(c.signature)}});
        EXPECT_EQ(completed.status, 200);
        const Answer read = get("/dev/jobs/" + jobId);
        EXPECT_EQ(read.body["state"], "delivered");
        EXPECT_EQ(read.body["verified"], c.verified);
        EXPECT_THAT(read.body.value("verification", ""), HasSubstr(c.detail));
    }
}

TEST_F(DevServiceTest, LoginStatuses) {
    const Answer first = identity({{"action", "request_login"}, {"phone", phone}});
    ASSERT_EQ(first.status, 200);
    const std::string challenge = first.body["challengeId"];
    const std::string code = get("/dev/sms?phone=" + phone).body["code"];
    const std::string wrongCode = code == "000000" ? "111111" : "000000";

    const Answer repeated = identity({{"action", "request_login"}, {"phone", phone}});
    EXPECT_EQ(repeated.status, 429);
    EXPECT_EQ(repeated.body["retryAfter"], 60);

    const struct {
        const char* name;
        Json request;
        int status;
    } cases[] = {
        {"phone without 7", {{"action", "request_login"}, {"phone", "89991234567"}}, 400},
        {"short phone", {{"action", "request_login"}, {"phone", "7999123456"}}, 400},
        {"unknown action", {{"action", "login"}}, 400},
        {"unknown challenge",
         {{"action", "verify_login"}, {"challengeId", Uuid::random().lower()}, {"code", code}},
         400},
        {"wrong code",
         {{"action", "verify_login"}, {"challengeId", challenge}, {"code", wrongCode}},
         401},
        {"logout unknown identity",
         {{"action", "logout"}, {"login", phone}, {"password", "kstid1_x"}},
         401},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(identity(c.request).status, c.status) << c.name;
    }

    advance(59.5);
    EXPECT_EQ(identity({{"action", "request_login"}, {"phone", phone}}).body["retryAfter"], 1);
    advance(0.5);
    const Answer renewed = identity({{"action", "request_login"}, {"phone", phone}});
    EXPECT_EQ(renewed.status, 200);
    EXPECT_EQ(
        identity({{"action", "verify_login"}, {"challengeId", challenge}, {"code", code}}).status,
        400)
        << "a new code replaces the old challenge";

    const Json account = signIn("79990000001");
    EXPECT_EQ(remote(with(account, "action", "pair_code")).status, 200);
    EXPECT_EQ(identity(with(account, "action", "logout")).status, 200);
    EXPECT_EQ(remote(with(account, "action", "devices")).status, 401);
    EXPECT_EQ(remote(with(account, "action", "pair_code")).status, 401);
}

TEST_F(DevServiceTest, SecondFactorPaths) {
    struct Step {
        Json extra; // members added to the verify_login request
        int status;
        const char* error; // part of the "error" text
    };
    const struct {
        const char* name;
        Json account;
        std::vector<Step> steps;
    } cases[] = {
        {"authenticator",
         {{"secondFactor", {"google"}}, {"authenticatorCode", "424242"}},
         {{{}, 401, "вторым фактором"},
          {{{"factorMethod", "google"}}, 401, "Введите код"},
          {{{"factorMethod", "google"}, {"secondFactorCode", "111111"}}, 401, "Неверный"},
          {{{"factorMethod", "telegram"}, {"secondFactorCode", "424242"}}, 400, "недоступен"},
          {{{"factorMethod", "google"}, {"secondFactorCode", "424242"}}, 200, ""}}},
        {"telegram sent on request",
         {{"secondFactor", {"google"}}, {"telegramBackupEnabled", true}},
         {{{{"factorMethod", "google"}, {"sendSecondFactor", true}}, 400, "Telegram"},
          {{{"factorMethod", "telegram"}, {"sendSecondFactor", true}}, 401, "отправлен"},
          {{{"factorMethod", "telegram"}, {"secondFactorCode", "telegram"}}, 200, ""}}},
        {"recovery code used once",
         {{"secondFactor", {"google"}}, {"recoveryCodes", {"R-1", "R-2"}}},
         {{{{"factorMethod", "recovery"}, {"secondFactorCode", "R-3"}}, 401, "Неверный"},
          {{{"factorMethod", "recovery"}, {"secondFactorCode", "R-2"}}, 200, ""}}},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string caller = "7999000000" + std::to_string(++number);
        ASSERT_EQ(post("/dev/accounts", with(c.account, "phone", caller)).status, 200);
        const Answer challenge = identity({{"action", "request_login"}, {"phone", caller}});
        const std::string code = get("/dev/sms?phone=" + caller).body["code"];
        for (const auto& step : c.steps) {
            Json request = step.extra;
            request["action"] = "verify_login";
            request["challengeId"] = challenge.body["challengeId"];
            request["code"] = code;
            if (request.value("secondFactorCode", "") == "telegram") {
                request["secondFactorCode"] = get("/dev/sms?phone=" + caller).body["telegramCode"];
            }
            const Answer reply = identity(request);
            EXPECT_EQ(reply.status, step.status) << request;
            if (step.status == 200) {
                EXPECT_TRUE(reply.body["credential"].is_string());
                continue;
            }
            EXPECT_THAT(reply.body.value("error", ""), HasSubstr(step.error));
            EXPECT_EQ(reply.body["secondFactorRequired"], Json({"google"}));
        }
    }
    const Answer account = post("/dev/accounts", {{"phone", "79990000003"}});
    EXPECT_EQ(account.body["recoveryCodes"], Json({"R-1"}));
}

TEST_F(DevServiceTest, PairingStatuses) {
    const Json account = signIn(phone);
    const std::string code = remote(with(account, "action", "pair_code")).body["code"];
    EXPECT_TRUE(isCredential(code));
    const std::string id = Uuid::random().lower();
    const std::string token = newCredential();
    const Json request{{"action", "pair"},   {"code", code},
                       {"name", "Test Mac"}, {"certificate", base64Encode(signer_->certificate())},
                       {"deviceId", id},     {"deviceToken", token},
                       {"platform", "macos"}};
    const struct {
        const char* name;
        Json request;
        int status;
    } before[] = {
        {"no certificate", with(request, "certificate", "AAAA"), 400},
        {"certificate with a line break", with(request, "certificate", "MII\nA"), 400},
        {"short token", with(request, "deviceToken", token.substr(1)), 400},
        {"unknown code", with(request, "code", newCredential()), 400},
        {"unsupported platform", with(request, "platform", "windows"), 400},
        {"name too long", with(request, "name", std::string(101, 'x')), 400},
    };
    for (const auto& c : before) {
        EXPECT_EQ(remote(c.request).status, c.status) << c.name;
    }
    const Answer paired = remote(request);
    ASSERT_EQ(paired.status, 200);
    EXPECT_EQ(paired.body, Json({{"id", id}, {"token", token}}));

    const struct {
        const char* name;
        Json request;
        int status;
    } after[] = {
        {"the same pair again", request, 200},
        {"same device, other credential", with(request, "deviceToken", newCredential()), 409},
        {"used code, other device", with(request, "deviceId", Uuid::random().lower()), 400},
    };
    for (const auto& c : after) {
        EXPECT_EQ(remote(c.request).status, c.status) << c.name;
    }
    EXPECT_EQ(remote(request).body, paired.body);
}

TEST_F(DevServiceTest, DeviceActionsNeedAnActiveDeviceCredential) {
    const Json account = signIn(phone);
    const PairedDevice revoked = pair(account, *signer_);
    const PairedDevice disconnected = pair(account, *signer_);
    ASSERT_EQ(post("/dev/devices/" + revoked.id + "/revoke", Json::object()).status, 200);
    ASSERT_EQ(device(disconnected, {{"action", "disconnect"}}).status, 200);
    const std::string bearers[] = {"", newCredential(), revoked.token, disconnected.token};
    for (const char* action : {"device_status", "poll", "complete", "disconnect"}) {
        for (const auto& bearer : bearers) {
            EXPECT_EQ(remote({{"action", action}}, bearer).status, 401) << action;
        }
    }
    for (const auto& line : logLines()) {
        for (const auto& secret :
             {revoked.token, disconnected.token, account["password"].get<std::string>()}) {
            EXPECT_THAT(line, ::testing::Not(HasSubstr(secret)));
        }
    }
}

TEST_F(DevServiceTest, CompleteStatuses) {
    const PairedDevice mac = pair(signIn(phone), *signer_);
    const PairedDevice other = pair(signIn("79990000009"), *signer_);
    const std::string jobId = enqueue(mac, document);
    const Json polled = device(mac, {{"action", "poll"}}).body["job"];
    const Json outcome{
        {"action", "complete"}, {"jobId", jobId}, {"lease", polled["lease"]}, {"failed", true}};
    Json withoutFailed = outcome;
    withoutFailed.erase("failed");
    const struct {
        const char* name;
        const PairedDevice& caller;
        Json request;
        int status;
    } cases[] = {
        {"job of another device", other, outcome, 404},
        {"unknown job", mac, with(outcome, "jobId", Uuid::random().lower()), 404},
        {"job id not a UUID", mac, with(outcome, "jobId", "job-1"), 400},
        {"replaced lease", mac, with(outcome, "lease", newCredential()), 409},
        {"no failed member", mac, withoutFailed, 400},
        {"failed with a signature", mac, with(outcome, "signature", "MAo="), 400},
        {"signed without a signature", mac, with(outcome, "failed", false), 400},
        {"signature not Base64", mac, with(with(outcome, "failed", false), "signature", "@@"), 400},
        {"failure handed in", mac, outcome, 200},
        {"outcome already held", mac, outcome, 409},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device(c.caller, c.request).status, c.status) << c.name;
    }
    const Answer read = get("/dev/jobs/" + jobId);
    EXPECT_EQ(read.body["failed"], true);
    EXPECT_FALSE(read.body.contains("verified"));
}

TEST_F(DevServiceTest, ExpiredLeaseEndsTheJobForGood) {
    const PairedDevice mac = pair(signIn(phone), *signer_);
    const std::string jobId = enqueue(mac, document);
    const Json job = device(mac, {{"action", "poll"}}).body["job"];
    EXPECT_NEAR(unixSeconds(*parseInternetDate(job["expiresAt"].get<std::string>())),
                unixSeconds(*clock_ + config_.leaseTime), 0.001);
    advance(config_.leaseTime.count());
    EXPECT_EQ(get("/dev/jobs/" + jobId).body["state"], "expired");
    EXPECT_EQ(device(mac, {{"action", "poll"}}).body, Json({{"paused", false}}));
    EXPECT_EQ(device(mac, {{"action", "complete"},
                           {"jobId", jobId},
                           {"lease", job["lease"]},
                           {"failed", false},
                           {"signature", base64Encode(signer_->sign(document))}})
                  .status,
              409);
    EXPECT_EQ(get("/dev/jobs/" + jobId).body["leases"], 1);
}

TEST_F(DevServiceTest, ControlInterfaceShapesJobsAndDevices) {
    const PairedDevice mac = pair(signIn(phone), *signer_);
    const std::string overridden = std::string(40, 'a');
    const std::string jobId =
        enqueue(mac, document, {{"thumbprint", overridden}, {"expiresAt", "2020-01-02T03:04:05Z"}});
    const Json job = device(mac, {{"action", "poll"}}).body["job"];
    EXPECT_EQ(job["id"], jobId);
    EXPECT_EQ(job["thumbprint"], overridden);
    EXPECT_EQ(job["expiresAt"], "2020-01-02T03:04:05Z");

    ASSERT_EQ(post("/dev/devices/" + mac.id + "/pause", {{"paused", true}}).status, 200);
    enqueue(mac, document);
    EXPECT_EQ(device(mac, {{"action", "poll"}}).body, Json({{"paused", true}}));
    EXPECT_EQ(device(mac, {{"action", "device_status"}}).body["paused"], true);
    ASSERT_EQ(post("/dev/devices/" + mac.id + "/pause", {{"paused", false}}).status, 200);
    EXPECT_TRUE(device(mac, {{"action", "poll"}}).body.contains("job"));

    const Answer summary = get("/dev/summary");
    EXPECT_EQ(summary.body["devices"].size(), 1u);
    EXPECT_EQ(summary.body["jobs"].size(), 2u);
    const struct {
        const char* name;
        std::string path;
        Json body;
        int status;
    } refused[] = {
        {"job for an unknown device",
         "/dev/jobs",
         {{"deviceId", Uuid::random().lower()}, {"document", "AAAA"}},
         404},
        {"document not Base64", "/dev/jobs", {{"deviceId", mac.id}, {"document", "A A"}}, 400},
        {"fault without action", "/dev/faults", {{"status", 500}}, 400},
        {"fault that does nothing", "/dev/faults", {{"action", "poll"}}, 400},
        {"account with a bad phone", "/dev/accounts", {{"phone", "123"}}, 400},
        {"pause an unknown device", "/dev/devices/" + Uuid::random().lower() + "/pause",
         Json::object(), 404},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(post(c.path, c.body).status, c.status) << c.name;
    }
    EXPECT_EQ(get("/dev/sms?phone=79990000000").status, 404);
}

TEST_F(DevServiceTest, InjectedFaults) {
    const PairedDevice mac = pair(signIn(phone), *signer_);
    const struct {
        const char* name;
        Json fault;
        int status; // 0: the connection is dropped
        Json body;
    } cases[] = {
        {"status with body",
         {{"status", 503}, {"body", {{"error", "busy"}}}},
         503,
         {{"error", "busy"}}},
        {"status only", {{"status", 403}}, 403, {{"error", "Сбой, заданный для проверки."}}},
        {"delay only", {{"delayMs", 50}}, 200, {{"paused", false}}},
        {"dropped connection", {{"drop", true}}, 0, Json()},
        {"handled, then refused", {{"status", 500}, {"process", true}}, 500, {{"paused", false}}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(post("/dev/faults", with(c.fault, "action", "poll")).status, 200) << c.name;
        const Answer reply = device(mac, {{"action", "poll"}});
        EXPECT_EQ(reply.status, c.status) << c.name;
        if (c.status != 0) {
            EXPECT_EQ(reply.body, c.body) << c.name;
        }
    }

    ASSERT_EQ(
        post("/dev/faults", {{"action", "device_status"}, {"status", 502}, {"count", 2}}).status,
        200);
    EXPECT_EQ(device(mac, {{"action", "device_status"}}).status, 502);
    EXPECT_EQ(device(mac, {{"action", "device_status"}}).status, 502);
    EXPECT_EQ(device(mac, {{"action", "device_status"}}).status, 200);

    ASSERT_EQ(post("/dev/faults", {{"action", "request_login"}, {"delivery", "unknown"}}).status,
              200);
    advance(60);
    const Answer unknown = identity({{"action", "request_login"}, {"phone", phone}});
    EXPECT_EQ(unknown.status, 503);
    EXPECT_EQ(unknown.body["delivery"], "unknown");
    const Answer sms = get("/dev/sms?phone=" + phone);
    EXPECT_EQ(unknown.body["challengeId"], sms.body["challengeId"]);
    EXPECT_EQ(identity({{"action", "verify_login"},
                        {"challengeId", unknown.body["challengeId"]},
                        {"code", sms.body["code"]}})
                  .status,
              200);

    ASSERT_EQ(post("/dev/faults", {{"action", "poll"}, {"status", 500}}).status, 200);
    EXPECT_EQ(remove("/dev/faults").status, 200);
    EXPECT_EQ(device(mac, {{"action", "poll"}}).status, 200);
}

TEST_F(DevServiceTest, StartUpSettingsShapeTheService) {
    config_.fixedSmsCode = "271828";
    config_.demoDocuments = 2;
    config_.supportedPlatforms = {"windows"};
    startService();
    ASSERT_EQ(identity({{"action", "request_login"}, {"phone", phone}}).status, 200);
    EXPECT_EQ(get("/dev/sms?phone=" + phone).body["code"], "271828");
    EXPECT_THAT(logLines(), ::testing::Contains(HasSubstr("SMS code 271828")));
    const Json account = signIn("79990000001");
    EXPECT_EQ(remote(with(account, "action", "devices")).body["supportedPlatforms"],
              Json({"windows"}));
    ASSERT_EQ(
        post("/dev/accounts", {{"phone", "79990000001"}, {"supportedPlatforms", {"macos"}}}).status,
        200);
    const PairedDevice mac = pair(account, *signer_);
    for (int demo = 0; demo < 2; ++demo) {
        const Json job = device(mac, {{"action", "poll"}}).body["job"];
        const auto xml = base64Decode(job["xml"].get<std::string>());
        ASSERT_TRUE(xml);
        EXPECT_EQ(job["sha256"], digest(*xml));
    }
    EXPECT_FALSE(device(mac, {{"action", "poll"}}).body.contains("job"));
}

TEST(DevServiceTls, MaterialIsKeptAndCompleted) {
    std::string pattern = (std::filesystem::temp_directory_path() / "devtls.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path directory = pattern;
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    const auto first = devservice::prepareTlsMaterial(directory);
    const std::string ca = read(first.caCertificate);
    const std::string server = read(first.certificate);
    EXPECT_EQ(std::filesystem::status(first.privateKey).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    (void)devservice::prepareTlsMaterial(directory);
    EXPECT_EQ(read(first.certificate), server) << "kept while complete";

    std::filesystem::remove(first.certificate);
    const auto completed = devservice::prepareTlsMaterial(directory);
    EXPECT_EQ(read(completed.caCertificate), ca) << "the CA clients trust stays";
    EXPECT_NE(read(completed.certificate), server);
    // The new server certificate is issued by the kept CA.
    BIO* caBio = BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size()));
    X509* caCertificate = PEM_read_bio_X509(caBio, nullptr, nullptr, nullptr);
    const std::string renewed = read(completed.certificate);
    BIO* serverBio = BIO_new_mem_buf(renewed.data(), static_cast<int>(renewed.size()));
    X509* serverCertificate = PEM_read_bio_X509(serverBio, nullptr, nullptr, nullptr);
    EVP_PKEY* caKey = X509_get0_pubkey(caCertificate);
    EXPECT_EQ(X509_verify(serverCertificate, caKey), 1);
    X509_free(serverCertificate);
    X509_free(caCertificate);
    BIO_free(serverBio);
    BIO_free(caBio);
    std::filesystem::remove_all(directory);
}

TEST(DevServiceOptions, CommandLine) {
    using devservice::parseOptions;
    const auto options = parseOptions({"--port", "0", "--tls-dir", "/tmp/x", "--sms-code", "123456",
                                       "--demo-documents", "3", "--lease-seconds", "5",
                                       "--platforms", "macos,windows"});
    EXPECT_EQ(options.port, 0);
    EXPECT_EQ(options.tlsDirectory, "/tmp/x");
    EXPECT_EQ(options.service.fixedSmsCode, "123456");
    EXPECT_EQ(options.service.demoDocuments, 3);
    EXPECT_EQ(options.service.leaseTime.count(), 5.0);
    EXPECT_EQ(options.service.supportedPlatforms, (std::vector<std::string>{"macos", "windows"}));
    const std::vector<std::string> refused[] = {
        {"--port", "65536"}, {"--port", "80x"},        {"--sms-code", "12345"},
        {"--port"},          {"--lease-seconds", "0"}, {"--colour", "red"},
    };
    for (const auto& arguments : refused) {
        EXPECT_THROW((void)parseOptions(arguments), std::invalid_argument) << arguments[0];
    }
}

} // namespace
} // namespace kesto::testing
