// Sign-in: SMS request, code, second factor and the account check.
#include "core/platform_text.hpp"
#include "tests/support/model_test.hpp"

namespace kesto::test {
namespace {

using namespace std::chrono_literals;

Json challengeReply() {
    return Json{{"challengeId", Uuid::random().upper()}};
}

TEST_F(ModelTest, AnSMSIsRequestedOnlyForTenDigitsAfterTheRetryTime) {
    for (const auto* digits : {"999000000", "99912345a7", "99912345678"}) {
        model->inform("");
        model->setDigits(digits);
        EXPECT_FALSE(model->canRequestSMS(now())) << digits;
        model->requestSMS();
        EXPECT_FALSE(model->busy()) << digits;
        EXPECT_EQ(model->notice(), "Введите номер из десяти цифр после +7.") << digits;
        EXPECT_TRUE(model->noticeError()) << digits;
    }

    const auto challenge = challengeReply();
    api->script("request_login", {Reply::ok(challenge)});
    model->setDigits("9991234567");
    model->requestSMS();
    settle();
    const auto sent = api->requests("request_login");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].endpoint, "identity");
    EXPECT_FALSE(sent[0].bearer);
    EXPECT_EQ(sent[0].body.at("phone"), "79991234567");
    EXPECT_EQ(model->step(), Step::sms);
    EXPECT_GT(model->retryAt(), now() + 55s);
    EXPECT_LE(model->retryAt(), now() + 60s);

    // Again before the retry time: nothing is sent, and the notice says when it can be.
    EXPECT_FALSE(model->canRequestSMS(now()));
    EXPECT_TRUE(model->canRequestSMS(model->retryAt()));
    model->requestSMS();
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(api->requests("request_login").size(), 1u);
    EXPECT_TRUE(model->notice().starts_with("Новый код можно запросить через ")) << model->notice();
    EXPECT_TRUE(model->noticeError());
}

TEST_F(ModelTest, NoSMSIsRequestedWithoutTheCSP) {
    build({}, false);
    model->setDigits("9991234567");
    EXPECT_FALSE(model->canRequestSMS(now()));
    model->requestSMS();
    EXPECT_FALSE(model->busy());
    EXPECT_TRUE(api->requests().empty());
    EXPECT_EQ(model->notice(), messageForCode("CSP_NOT_INSTALLED"));
}

struct RefusalCase {
    const char* label;
    Json body;
    std::optional<double> retrySeconds; // expected distance of retryAt; absent: unchanged
};

TEST_F(ModelTest, ARefusedRequestMovesTheRetryTimeWithinItsBounds) {
    const RefusalCase cases[] = {
        {"zero", {{"error", "Подождите"}, {"retryAfter", 0}}, 1},
        {"huge", {{"error", "Подождите"}, {"retryAfter", 100000}}, 86400},
        {"fraction", {{"error", "Подождите"}, {"retryAfter", 30.5}}, 30.5},
        {"text", {{"error", "Подождите"}, {"retryAfter", "30"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        build();
        api->script("request_login", {Reply::fail(APIError(429, c.body))});
        model->setDigits("9991234567");
        const auto before = now();
        model->requestSMS();
        settle();
        EXPECT_EQ(model->notice(), "Подождите") << c.label;
        EXPECT_TRUE(model->noticeError()) << c.label;
        EXPECT_EQ(model->step(), Step::phone) << c.label;
        if (c.retrySeconds) {
            const auto ahead = std::chrono::duration<double>(model->retryAt() - before).count();
            EXPECT_GE(ahead, *c.retrySeconds) << c.label;
            EXPECT_LT(ahead, *c.retrySeconds + 5) << c.label;
        } else {
            EXPECT_LT(model->retryAt(), before) << c.label;
        }
    }
}

TEST_F(ModelTest, AChallengeIssuedWithUnknownDeliveryIsAccepted) {
    api->script("request_login",
                {Reply::fail(APIError(502, {{"delivery", "unknown"},
                                            {"challengeId", Uuid::random().lower()},
                                            {"retryAfter", 600}}))});
    model->setDigits("9991234567");
    model->requestSMS();
    settle();
    EXPECT_EQ(model->step(), Step::sms);
    EXPECT_EQ(model->notice(),
              "Если СМС уже пришло, введите полученный код. Повторная отправка не нужна.");
    EXPECT_FALSE(model->noticeError());
    EXPECT_LE(model->retryAt(), now() + 60s);
}

TEST_F(ModelTest, AReplyWithoutAUUIDChallengeChangesNothing) {
    api->script("request_login", {Reply::ok({{"challengeId", "not-a-uuid"}})});
    model->setDigits("9991234567");
    model->requestSMS();
    settle();
    EXPECT_EQ(model->step(), Step::phone);
    EXPECT_EQ(model->notice(), messageForCode("RESPONSE_FORMAT"));
    EXPECT_LT(model->retryAt(), now());
}

TEST_F(ModelTest, OnlySixASCIIDigitsAreSentAsTheCode) {
    const auto challenge = Uuid::random().upper();
    api->script("request_login", {Reply::ok({{"challengeId", challenge}})});
    model->setDigits("9991234567");
    model->requestSMS();
    settle();
    // The service takes ASCII digits only: other Unicode digits are refused too.
    for (const auto& code :
         std::vector<std::array<std::string, 6>>{{"1", "2", "3", " ", "5", "6"},
                                                 {"1", "2", "3", "a", "5", "6"},
                                                 {"1", "2", "3", "4", "5", ""},
                                                 {"1", "2", "3", "4", "5", "67"},
                                                 {"١", "٢", "٣", "٤", "٥", "٦"}}) {
        model->inform("");
        model->setOtp(code);
        EXPECT_FALSE(model->canVerify()) << code[5];
        model->verifySMS();
        EXPECT_FALSE(model->busy());
        EXPECT_EQ(model->notice(), "Код из СМС — шесть цифр.") << code[5];
        EXPECT_TRUE(model->noticeError());
    }
    EXPECT_TRUE(api->requests("verify_login").empty());

    // The challenge goes back exactly as received.
    api->script("verify_login", {Reply::status(400)});
    model->setOtp({"0", "1", "2", "3", "4", "9"});
    EXPECT_TRUE(model->canVerify());
    model->verifySMS();
    settle();
    const auto sent = api->requests("verify_login");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body,
              (Json{{"action", "verify_login"}, {"challengeId", challenge}, {"code", "012349"}}));
}

struct FactorCase {
    const char* label;
    Json refusal;
    std::vector<std::string> methods;
};

TEST_F(ModelTest, ASecondFactorRequestOffersTheSupportedMethods) {
    const FactorCase cases[] = {
        {"single google with recovery codes",
         {{"secondFactorRequired", "google"}, {"recoveryCodesRemaining", 3}},
         {"google", "recovery"}},
        {"unsupported dropped",
         {{"secondFactorRequired", {"sms", "telegram", "google"}}},
         {"telegram", "google"}},
        {"empty list with telegram backup",
         {{"secondFactorRequired", Json::array()}, {"telegramBackupEnabled", true}},
         {"telegram"}},
        {"no duplicates",
         {{"secondFactorRequired", {"recovery"}},
          {"telegramBackupEnabled", true},
          {"recoveryCodesRemaining", 2}},
         {"recovery", "telegram"}},
        {"other value", {{"secondFactorRequired", true}, {"recoveryCodesRemaining", 0}}, {}},
    };
    for (const auto& c : cases) {
        build();
        api->script("request_login", {Reply::ok(challengeReply())});
        model->setDigits("9991234567");
        model->requestSMS();
        settle();
        auto refusal = c.refusal;
        refusal["error"] = "Нужен второй фактор";
        api->script("verify_login", {Reply::fail(APIError(403, refusal))});
        model->setOtp({"1", "2", "3", "4", "5", "6"});
        model->verifySMS();
        settle();
        EXPECT_EQ(model->factorMethods(), c.methods) << c.label;
        EXPECT_EQ(model->factorMethod(), c.methods.empty() ? "" : c.methods.front()) << c.label;
        EXPECT_EQ(model->notice(), "Нужен второй фактор") << c.label;
        EXPECT_FALSE(model->noticeError()) << c.label;
        EXPECT_EQ(model->step(), Step::sms) << c.label;
    }
}

TEST_F(ModelTest, TheSecondFactorGoesWithTheCode) {
    api->script("request_login", {Reply::ok(challengeReply())});
    model->setDigits("9991234567");
    model->requestSMS();
    settle();
    api->script("verify_login", {Reply::status(400), Reply::status(400)});
    model->setOtp({"1", "2", "3", "4", "5", "6"});
    model->setFactorMethod("telegram");
    model->verifySMS(true);
    settle();
    model->setFactorCode("777");
    model->verifySMS();
    settle();
    const auto sent = api->requests("verify_login");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body.at("factorMethod"), "telegram");
    EXPECT_FALSE(sent[0].body.contains("secondFactorCode"));
    EXPECT_EQ(sent[0].body.at("sendSecondFactor"), true);
    EXPECT_EQ(sent[1].body.at("secondFactorCode"), "777");
    EXPECT_FALSE(sent[1].body.contains("sendSecondFactor"));
}

TEST_F(ModelTest, SigningInLeadsToTheCertificates) {
    signIn();
    EXPECT_EQ(model->otp(), (std::array<std::string, 6>{}));
    ASSERT_EQ(model->certificates().size(), 1u);
    EXPECT_EQ(model->certificates()[0].thumbprint, testCertificate().thumbprint);
    EXPECT_EQ(model->selectedThumb(), testCertificate().thumbprint);
    const auto devices = api->requests("devices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].body.at("login"), "79990000000");
    EXPECT_FALSE(devices[0].bearer);
}

struct VerifyFailureCase {
    const char* label;
    Json reply;   // of verify_login
    Json devices; // of devices
    Step step;    // afterwards
    std::string notice;
    std::size_t logouts; // an account that cannot go on is signed out at once
};

TEST_F(ModelTest, SignInFailuresEndInTheirNotice) {
    const VerifyFailureCase cases[] = {
        {"no login",
         {{"credential", "kstid1_" + newCredential()}},
         Json::object(),
         Step::sms,
         messageForCode("RESPONSE_FORMAT"),
         0},
        {"credential without prefix",
         {{"login", "7999"}, {"credential", newCredential()}},
         Json::object(),
         Step::sms,
         messageForCode("RESPONSE_FORMAT"),
         0},
        {"platform not supported",
         identityReply(),
         {{"supportedPlatforms", {"macos", "windows"}}},
         Step::sms,
         std::string(platformText().serverNotSupported),
         1},
    };
    for (const auto& c : cases) {
        build();
        api->script("request_login", {Reply::ok(challengeReply())});
        api->script("verify_login", {Reply::ok(c.reply)});
        api->script("devices", {Reply::ok(c.devices)});
        model->setDigits("9991234567");
        model->requestSMS();
        settle();
        model->setOtp({"1", "2", "3", "4", "5", "6"});
        model->verifySMS();
        settle();
        EXPECT_EQ(model->step(), c.step) << c.label;
        EXPECT_EQ(model->notice(), c.notice) << c.label;
        EXPECT_TRUE(model->noticeError()) << c.label;
        EXPECT_EQ(model->otp()[0], "1") << c.label;
        EXPECT_EQ(api->requests("logout").size(), c.logouts) << c.label;
    }
}

// A method chosen for one challenge is never sent with the next.
TEST_F(ModelTest, ANewChallengeClearsTheChosenSecondFactor) {
    model->setFactorMethod("google");
    model->setFactorCode("111111");
    api->script("request_login", {Reply::ok(challengeReply())});
    model->setDigits("9991234567");
    model->requestSMS();
    settle();
    ASSERT_EQ(model->step(), Step::sms);
    EXPECT_EQ(model->factorMethod(), "");
    EXPECT_EQ(model->factorCode(), "");
    model->setOtp({"1", "2", "3", "4", "5", "6"});
    api->script("verify_login", {Reply::status(400)});
    model->verifySMS();
    settle();
    const auto sent = api->requests("verify_login");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].body.contains("factorMethod"));
}

TEST_F(ModelTest, CertificatesThatCannotBeListedAfterSignInShowTheirFailure) {
    signer->list({}, std::make_exception_ptr(SignerFailure("CSP_NOT_INSTALLED")));
    api->script("request_login", {Reply::ok(challengeReply())});
    api->script("verify_login", {Reply::ok(identityReply())});
    api->script("devices", {Reply::ok({{"supportedPlatforms", {"linux"}}})});
    model->setDigits("9991234567");
    model->requestSMS();
    settle();
    model->setOtp({"1", "2", "3", "4", "5", "6"});
    model->verifySMS();
    settle();
    EXPECT_EQ(model->step(), Step::certificate);
    EXPECT_EQ(model->notice(), platformText().cspNotInstalled);
    EXPECT_EQ(model->otp(), (std::array<std::string, 6>{}));

    signer->list({});
    model->refreshCertificates();
    settle();
    EXPECT_EQ(model->notice(), "Действующие сертификаты ГОСТ с закрытым ключом не найдены. "
                               "Проверьте токен и личное хранилище КриптоПро.");
    EXPECT_TRUE(model->noticeError());
    EXPECT_EQ(model->selectedThumb(), "");
}

} // namespace
} // namespace kesto::test
