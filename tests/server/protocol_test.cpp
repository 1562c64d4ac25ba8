#include <functional>

#include <gtest/gtest.h>

#include "core/failure.hpp"
#include "core/platform_text.hpp"
#include "core/settings.hpp"
#include "server/api_client.hpp"
#include "server/protocol.hpp"
#include "tests/server/service_fixture.hpp"

namespace kesto {
namespace {

using protocol::Identity;

// What this build tells the service it runs on.
const std::string platform(platformText().platformName);

constexpr const char* identityPath = "/api/kesto-id/auth";
constexpr const char* remotePath = "/api/remote-signing";
constexpr const char* upperId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr const char* lowerId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
constexpr const char* otherId = "0f9619ff-8b86-d011-b42d-00c04fc964ff";
const std::string token = "Tk_-0123456789abcdefghijklmnopqrstuvwxyzABC";
const std::string lease = "Ls_-0123456789abcdefghijklmnopqrstuvwxyzABC";
const std::string code = "Cd_-0123456789abcdefghijklmnopqrstuvwxyzABC";

Connection connection() {
    auto value = testing::sampleConnection();
    value.id = *Uuid::parse(upperId);
    value.token = token;
    return value;
}

std::string credential(std::size_t length = 43) {
    return settings::identityCredentialPrefix() + std::string(length, 'x');
}

const Identity account{"user@example", credential()};

Json accountBody(const char* action) {
    return Json{{"login", account.login}, {"password", account.password}, {"action", action}};
}

Json statusReply(const std::string& id, const std::string& thumbprint) {
    return Json{{"id", id},       {"name", "Mac"},   {"thumbprint", thumbprint},
                {"online", true}, {"paused", false}, {"platform", "macos"}};
}

Json jobJSON(const char* id) {
    return Json{{"id", id},
                {"lease", lease},
                {"xml", "PGEvPg=="},
                {"sha256", std::string(64, '0')},
                {"thumbprint", "0123456789abcdef0123456789abcdef01234567"},
                {"expiresAt", "2030-01-02T03:04:05Z"}};
}

struct Case {
    std::string name;
    // Runs the action; checks its result when it returns.
    std::function<void(KestoService&)> act;
    int status;
    Json reply;
    std::string expected;
    // What must reach the service; no path when nothing may be sent.
    const char* path;
    bool bearer;
    Json body;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

std::string nameOf(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

class ProtocolTest : public ::testing::TestWithParam<Case> {
protected:
    testing::ServiceFixture service;
    APIClient client{service.configuration()};
};

TEST_P(ProtocolTest, SendsItsRequestAndReadsItsReply) {
    const auto& c = GetParam();
    service.server.reply(c.status, c.reply.dump());

    EXPECT_EQ(testing::outcomeOf([&] { c.act(client); }), c.expected);

    const auto seen = service.server.received();
    if (c.path == nullptr) {
        EXPECT_TRUE(seen.empty());
        return;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(Json::parse(seen[0].body), c.body);
    EXPECT_EQ(seen[0].header("authorization"), c.bearer ? "Bearer " + token : "");
}

const Case cases[] = {
    // request_login
    {"RequestLogin",
     [](KestoService& s) {
         const auto challenge = protocol::requestLogin(s, "9161234567", {});
         EXPECT_EQ(challenge.id, upperId);
         EXPECT_FALSE(challenge.deliveryUnknown);
     },
     200,
     {{"challengeId", upperId}},
     "ok",
     identityPath,
     false,
     {{"action", "request_login"}, {"phone", "79161234567"}}},
    {"RequestLoginChallengeNotUUID",
     [](KestoService& s) { (void)protocol::requestLogin(s, "9161234567", {}); },
     200,
     {{"challengeId", "abc"}},
     "RESPONSE_FORMAT",
     identityPath,
     false,
     {{"action", "request_login"}, {"phone", "79161234567"}}},
    {"RequestLoginChallengeNotText",
     [](KestoService& s) { (void)protocol::requestLogin(s, "9161234567", {}); },
     200,
     {{"challengeId", 5}},
     "RESPONSE_FORMAT",
     identityPath,
     false,
     {{"action", "request_login"}, {"phone", "79161234567"}}},
    {"RequestLoginRefused",
     [](KestoService& s) {
         try {
             (void)protocol::requestLogin(s, "9161234567", {});
         } catch (const APIError& error) {
             EXPECT_EQ(protocol::resendWait(error), 2.5);
             throw;
         }
     },
     429,
     {{"retryAfter", 2.5}, {"delivery", "failed"}, {"challengeId", lowerId}},
     "APIError 429",
     identityPath,
     false,
     {{"action", "request_login"}, {"phone", "79161234567"}}},
    {"RequestLoginDeliveryUnknown",
     [](KestoService& s) {
         const auto challenge = protocol::requestLogin(s, "9161234567", {});
         EXPECT_EQ(challenge.id, lowerId);
         EXPECT_TRUE(challenge.deliveryUnknown);
     },
     502,
     {{"delivery", "unknown"}, {"challengeId", lowerId}, {"retryAfter", 30}},
     "ok",
     identityPath,
     false,
     {{"action", "request_login"}, {"phone", "79161234567"}}},
    {"RequestLoginDeliveryUnknownChallengeNotUUID",
     [](KestoService& s) { (void)protocol::requestLogin(s, "9161234567", {}); },
     502,
     {{"delivery", "unknown"}, {"challengeId", "abc"}},
     "RESPONSE_FORMAT",
     identityPath,
     false,
     {{"action", "request_login"}, {"phone", "79161234567"}}},

    // verify_login
    {"VerifyLogin",
     [](KestoService& s) {
         const auto identity = protocol::verifyLogin(s, {upperId, "123456"}, {});
         EXPECT_EQ(identity, (Identity{"user", credential()}));
         EXPECT_EQ(identity.toJSON(), Json({{"login", "user"}, {"password", credential()}}));
     },
     200,
     {{"login", "user"}, {"credential", credential()}},
     "ok",
     identityPath,
     false,
     // The challenge goes back as request_login gave it.
     {{"action", "verify_login"}, {"challengeId", upperId}, {"code", "123456"}}},
    {"VerifyLoginWithSecondFactor",
     [](KestoService& s) {
         (void)protocol::verifyLogin(s, {lowerId, "123456", "google", "654321", true}, {});
     },
     200,
     {{"login", "user"}, {"credential", credential()}},
     "ok",
     identityPath,
     false,
     {{"action", "verify_login"},
      {"challengeId", lowerId},
      {"code", "123456"},
      {"factorMethod", "google"},
      {"secondFactorCode", "654321"},
      {"sendSecondFactor", true}}},
    {"VerifyLoginFactorWithoutTypedCode",
     [](KestoService& s) {
         (void)protocol::verifyLogin(s, {lowerId, "123456", "telegram", ""}, {});
     },
     200,
     {{"login", "user"}, {"credential", credential()}},
     "ok",
     identityPath,
     false,
     {{"action", "verify_login"},
      {"challengeId", lowerId},
      {"code", "123456"},
      {"factorMethod", "telegram"}}},
    {"VerifyLoginCodeWithoutFactor",
     [](KestoService& s) {
         (void)protocol::verifyLogin(s, {lowerId, "123456", std::nullopt, "1"}, {});
     },
     200,
     {{"login", "user"}, {"credential", credential()}},
     "ok",
     identityPath,
     false,
     {{"action", "verify_login"}, {"challengeId", lowerId}, {"code", "123456"}}},
    {"VerifyLoginShortCredential",
     [](KestoService& s) {
         (void)protocol::verifyLogin(s, {lowerId, "1"}, {});
     },
     200,
     {{"login", "user"}, {"credential", credential(42)}},
     "RESPONSE_FORMAT",
     identityPath,
     false,
     {{"action", "verify_login"}, {"challengeId", lowerId}, {"code", "1"}}},
    {"VerifyLoginLongCredential",
     [](KestoService& s) {
         (void)protocol::verifyLogin(s, {lowerId, "1"}, {});
     },
     200,
     {{"login", "user"}, {"credential", credential(44)}},
     "RESPONSE_FORMAT",
     identityPath,
     false,
     {{"action", "verify_login"}, {"challengeId", lowerId}, {"code", "1"}}},
    {"VerifyLoginForeignPrefix",
     [](KestoService& s) {
         (void)protocol::verifyLogin(s, {lowerId, "1"}, {});
     },
     200,
     {{"login", "user"}, {"credential", "zzzzzzz" + std::string(43, 'x')}},
     "RESPONSE_FORMAT",
     identityPath,
     false,
     {{"action", "verify_login"}, {"challengeId", lowerId}, {"code", "1"}}},
    {"VerifyLoginWithoutLogin",
     [](KestoService& s) {
         (void)protocol::verifyLogin(s, {lowerId, "1"}, {});
     },
     200,
     {{"credential", credential()}},
     "RESPONSE_FORMAT",
     identityPath,
     false,
     {{"action", "verify_login"}, {"challengeId", lowerId}, {"code", "1"}}},
    {"VerifyLoginAsksSecondFactor",
     [](KestoService& s) {
         try {
             (void)protocol::verifyLogin(s, {lowerId, "1"}, {});
         } catch (const APIError& error) {
             EXPECT_EQ(protocol::secondFactorOffer(error),
                       (std::vector<std::string>{"google", "telegram"}));
             throw;
         }
     },
     401,
     {{"secondFactorRequired", "google"}, {"telegramBackupEnabled", true}},
     "APIError 401",
     identityPath,
     false,
     {{"action", "verify_login"}, {"challengeId", lowerId}, {"code", "1"}}},

    // logout: its outcome is ignored
    {"Logout", [](KestoService& s) { protocol::logout(s, account, {}); }, 200, Json::object(), "ok",
     identityPath, false, accountBody("logout")},
    {"LogoutRefused", [](KestoService& s) { protocol::logout(s, account, {}); }, 500,
     Json::object(), "ok", identityPath, false, accountBody("logout")},

    // devices
    {"Devices",
     [](KestoService& s) { protocol::devices(s, account, {}); },
     200,
     {{"supportedPlatforms", {"windows", platform}}},
     "ok",
     remotePath,
     false,
     accountBody("devices")},
    {"DevicesWithoutMac",
     [](KestoService& s) { protocol::devices(s, account, {}); },
     200,
     {{"supportedPlatforms", {"windows"}}},
     "SERVER_MAC_NOT_SUPPORTED",
     remotePath,
     false,
     accountBody("devices")},
    {"DevicesPlatformAsText",
     [](KestoService& s) { protocol::devices(s, account, {}); },
     200,
     {{"supportedPlatforms", platform}},
     "SERVER_MAC_NOT_SUPPORTED",
     remotePath,
     false,
     accountBody("devices")},
    {"DevicesListNotAllText",
     [](KestoService& s) { protocol::devices(s, account, {}); },
     200,
     {{"supportedPlatforms", {platform, 1}}},
     "SERVER_MAC_NOT_SUPPORTED",
     remotePath,
     false,
     accountBody("devices")},
    {"DevicesWithoutList", [](KestoService& s) { protocol::devices(s, account, {}); }, 200,
     Json::object(), "SERVER_MAC_NOT_SUPPORTED", remotePath, false, accountBody("devices")},
    {"DevicesWithoutIdentity",
     [](KestoService& s) { protocol::devices(s, std::nullopt, {}); },
     200,
     Json::object(),
     "AUTHENTICATION_REQUIRED",
     nullptr,
     false,
     {}},

    // pair_code
    {"PairCode",
     [](KestoService& s) { EXPECT_EQ(protocol::pairCode(s, account, {}), code); },
     200,
     {{"code", code}},
     "ok",
     remotePath,
     false,
     accountBody("pair_code")},
    {"PairCodeMalformed",
     [](KestoService& s) { (void)protocol::pairCode(s, account, {}); },
     200,
     {{"code", code.substr(1)}},
     "RESPONSE_FORMAT",
     remotePath,
     false,
     accountBody("pair_code")},
    {"PairCodeWithoutIdentity",
     [](KestoService& s) { (void)protocol::pairCode(s, std::nullopt, {}); },
     200,
     {{"code", code}},
     "AUTHENTICATION_REQUIRED",
     nullptr,
     false,
     {}},

    // pair: the id may differ in case, the token may not
    {"Pair",
     [](KestoService& s) {
         protocol::pair(s, connection(), {code, "Mac mini"}, {});
     },
     200,
     {{"id", upperId}, {"token", token}},
     "ok",
     remotePath,
     false,
     {{"action", "pair"},
      {"code", code},
      {"name", "Mac mini"},
      {"certificate", "MIIBAA=="},
      {"deviceId", lowerId},
      {"deviceToken", token},
      {"platform", platform}}},
    {"PairTokenInOtherCase",
     [](KestoService& s) {
         protocol::pair(s, connection(), {code, "M"}, {});
     },
     200,
     {{"id", lowerId}, {"token", "tK_-0123456789abcdefghijklmnopqrstuvwxyzABC"}},
     "SIGNER_MISMATCH",
     remotePath,
     false,
     {{"action", "pair"},
      {"code", code},
      {"name", "M"},
      {"certificate", "MIIBAA=="},
      {"deviceId", lowerId},
      {"deviceToken", token},
      {"platform", platform}}},
    {"PairOtherDevice",
     [](KestoService& s) {
         protocol::pair(s, connection(), {code, "M"}, {});
     },
     200,
     {{"id", otherId}, {"token", token}},
     "SIGNER_MISMATCH",
     remotePath,
     false,
     {{"action", "pair"},
      {"code", code},
      {"name", "M"},
      {"certificate", "MIIBAA=="},
      {"deviceId", lowerId},
      {"deviceToken", token},
      {"platform", platform}}},
    {"PairWithoutId",
     [](KestoService& s) {
         protocol::pair(s, connection(), {code, "M"}, {});
     },
     200,
     {{"token", token}},
     "SIGNER_MISMATCH",
     remotePath,
     false,
     {{"action", "pair"},
      {"code", code},
      {"name", "M"},
      {"certificate", "MIIBAA=="},
      {"deviceId", lowerId},
      {"deviceToken", token},
      {"platform", platform}}},

    // device_status
    {"DeviceStatusLowerCaseThumbprint",
     [](KestoService& s) {
         const auto status = protocol::deviceStatus(s, connection(), {});
         EXPECT_EQ(status.id, connection().id);
         EXPECT_TRUE(status.online);
         EXPECT_EQ(status.platform, "macos");
     },
     200,
     statusReply(lowerId, "0123456789abcdef0123456789abcdef01234567"),
     "ok",
     remotePath,
     true,
     {{"action", "device_status"}}},
    {"DeviceStatusOtherDevice",
     [](KestoService& s) { (void)protocol::deviceStatus(s, connection(), {}); },
     200,
     statusReply(otherId, "0123456789ABCDEF0123456789ABCDEF01234567"),
     "SIGNER_MISMATCH",
     remotePath,
     true,
     {{"action", "device_status"}}},
    {"DeviceStatusOtherCertificate",
     [](KestoService& s) { (void)protocol::deviceStatus(s, connection(), {}); },
     200,
     statusReply(lowerId, "F123456789ABCDEF0123456789ABCDEF01234567"),
     "SIGNER_MISMATCH",
     remotePath,
     true,
     {{"action", "device_status"}}},
    {"DeviceStatusUndecodable",
     [](KestoService& s) { (void)protocol::deviceStatus(s, connection(), {}); },
     200,
     {{"id", lowerId}, {"name", "Mac"}},
     "DecodingError",
     remotePath,
     true,
     {{"action", "device_status"}}},
    {"DeviceStatusUnknownDevice",
     [](KestoService& s) { (void)protocol::deviceStatus(s, connection(), {}); },
     401,
     Json::object(),
     "APIError 401",
     remotePath,
     true,
     {{"action", "device_status"}}},

    // poll
    {"PollNothing",
     [](KestoService& s) {
         const auto reply = protocol::poll(s, connection(), {});
         EXPECT_FALSE(reply.paused);
         EXPECT_FALSE(reply.hasJob());
     },
     200,
     Json::object(),
     "ok",
     remotePath,
     true,
     {{"action", "poll"}}},
    {"PollNotPaused",
     [](KestoService& s) {
         const auto reply = protocol::poll(s, connection(), {});
         EXPECT_FALSE(reply.paused);
         EXPECT_FALSE(reply.hasJob());
     },
     200,
     {{"paused", false}},
     "ok",
     remotePath,
     true,
     {{"action", "poll"}}},
    {"PollPausedIgnoresJob",
     [](KestoService& s) {
         const auto reply = protocol::poll(s, connection(), {});
         EXPECT_TRUE(reply.paused);
         EXPECT_FALSE(reply.hasJob());
     },
     200,
     {{"paused", true}, {"job", {{"id", "broken"}}}},
     "ok",
     remotePath,
     true,
     {{"action", "poll"}}},
    {"PollJob",
     [](KestoService& s) {
         const auto reply = protocol::poll(s, connection(), {});
         EXPECT_FALSE(reply.paused);
         ASSERT_TRUE(reply.hasJob());
         EXPECT_EQ(reply.decodedJob().id, *Uuid::parse(upperId));
         EXPECT_EQ(reply.decodedJob().lease, lease);
     },
     200,
     {{"paused", "yes"}, {"job", jobJSON(upperId)}},
     "ok",
     remotePath,
     true,
     {{"action", "poll"}}},
    {"PollJobNotAnObject",
     [](KestoService& s) { EXPECT_FALSE(protocol::poll(s, connection(), {}).hasJob()); },
     200,
     {{"job", "later"}},
     "ok",
     remotePath,
     true,
     {{"action", "poll"}}},
    {"PollUndecodableJob",
     [](KestoService& s) { (void)protocol::poll(s, connection(), {}).decodedJob(); },
     200,
     {{"job", jobJSON("not-a-uuid")}},
     "DecodingError",
     remotePath,
     true,
     {{"action", "poll"}}},
    {"PollRevoked",
     [](KestoService& s) { (void)protocol::poll(s, connection(), {}); },
     403,
     Json::object(),
     "APIError 403",
     remotePath,
     true,
     {{"action", "poll"}}},

    // complete
    {"CompleteSigned",
     [](KestoService& s) {
         protocol::complete(s, connection(), {*Uuid::parse(upperId), lease, false, "MIIC"}, {});
     },
     200,
     Json::object(),
     "ok",
     remotePath,
     true,
     {{"action", "complete"},
      {"jobId", lowerId},
      {"lease", lease},
      {"failed", false},
      {"signature", "MIIC"}}},
    {"CompleteFailed",
     [](KestoService& s) {
         protocol::complete(s, connection(), {*Uuid::parse(upperId), lease, true}, {});
     },
     200,
     Json::object(),
     "ok",
     remotePath,
     true,
     {{"action", "complete"}, {"jobId", lowerId}, {"lease", lease}, {"failed", true}}},
    {"CompleteAlreadyHeld",
     [](KestoService& s) {
         protocol::complete(s, connection(), {*Uuid::parse(upperId), lease, true}, {});
     },
     409,
     {{"error", "held"}},
     "ok",
     remotePath,
     true,
     {{"action", "complete"}, {"jobId", lowerId}, {"lease", lease}, {"failed", true}}},
    {"CompleteRevoked",
     [](KestoService& s) {
         protocol::complete(s, connection(), {*Uuid::parse(upperId), lease, true}, {});
     },
     401,
     Json::object(),
     "APIError 401",
     remotePath,
     true,
     {{"action", "complete"}, {"jobId", lowerId}, {"lease", lease}, {"failed", true}}},

    // disconnect
    {"Disconnect",
     [](KestoService& s) { protocol::disconnect(s, connection(), {}); },
     200,
     Json::object(),
     "ok",
     remotePath,
     true,
     {{"action", "disconnect"}}},
    {"DisconnectUnknownDevice",
     [](KestoService& s) { protocol::disconnect(s, connection(), {}); },
     401,
     Json::object(),
     "ok",
     remotePath,
     true,
     {{"action", "disconnect"}}},
    {"DisconnectRefused",
     [](KestoService& s) { protocol::disconnect(s, connection(), {}); },
     403,
     Json::object(),
     "APIError 403",
     remotePath,
     true,
     {{"action", "disconnect"}}},
};

INSTANTIATE_TEST_SUITE_P(Actions, ProtocolTest, ::testing::ValuesIn(cases), nameOf);

TEST(RevokedTest, OnlyUnauthorisedAndForbiddenReplies) {
    const auto of = [](auto error) { return protocol::revoked(std::make_exception_ptr(error)); };
    EXPECT_TRUE(of(APIError(401, Json::object())));
    EXPECT_TRUE(of(APIError(403, Json::object())));
    EXPECT_FALSE(of(APIError(409, Json::object())));
    EXPECT_FALSE(of(SignerFailure("KESTO_NETWORK")));
    EXPECT_FALSE(protocol::revoked(nullptr));
}

} // namespace
} // namespace kesto
