// Pairing, restore, status, logout and shutdown.
#include <QTimer>

#include "core/platform_text.hpp"
#include "tests/app/model_fixture.hpp"

namespace kesto::test {
namespace {

using namespace std::chrono_literals;

class LifecycleTest : public ModelTest {
protected:
    // Scripts a pairing that goes through; `pin` is typed and `connect` called.
    void pairWith(const std::string& pin = "1234") {
        api->script("pair_code", {Reply::ok({{"code", newCredential()}})});
        model->setPin(pin);
        model->connect();
    }

    // "pair" answered as the service does when it accepts the device.
    static Reply accepted() {
        return Reply::from([](const Json& request) {
            return Json{{"id", request.at("deviceId")}, {"token", request.at("deviceToken")}};
        });
    }

    // "device_status" answered for the device that asks.
    Reply statusOfSaved() {
        return Reply::from([this](const Json&) { return deviceStatusReply(*vault->stored()); });
    }
};

TEST_F(LifecycleTest, ConnectDoesNothingWithoutACertificateOrAPin) {
    signIn();
    const auto before = api->requests().size();
    model->setSelectedThumb("FFFF");
    model->setPin("1234");
    model->connect();
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->pin(), "1234");

    model->setSelectedThumb(testCertificate().thumbprint);
    model->setPin("");
    model->connect();
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(api->requests().size(), before);
    EXPECT_EQ(vault->loads(), 0);
}

TEST_F(LifecycleTest, PairingRunsItsStepsInOrder) {
    signIn();
    model->setAutoStart(true);
    const auto certificate = testCertificate();
    // The pending connection is not known yet: "device_status" is answered 401 (not registered),
    // "pair" with whatever the request carried.
    api->script("device_status", {Reply::status(401)});
    api->script("pair_code", {Reply::ok({{"code", newCredential()}})});
    model->setPin("1234");
    api->script("pair", {accepted()});
    api->script("device_status", {statusOfSaved()});
    model->connect();
    EXPECT_EQ(model->pin(), ""); // taken at once
    settle();
    ASSERT_EQ(model->step(), Step::ready) << model->notice();
    ASSERT_TRUE(model->connection());
    const auto pending = *vault->stored();
    EXPECT_FALSE(model->connection()->enrollment);
    EXPECT_TRUE(model->connection()->autoStart);
    EXPECT_EQ(model->connection()->accountLabel, "79990000000");
    EXPECT_EQ(model->connection()->pin, "1234");
    EXPECT_TRUE(model->status() && model->status()->online);
    EXPECT_EQ(model->notice(), "");
    EXPECT_EQ(login->registrations, 1);
    EXPECT_EQ(model->readyTitle(), platformText().connectedTitle);

    // Service steps in order: account check, code, pair, account closed, status.
    auto actions = api->actions();
    actions.erase(std::remove(actions.begin(), actions.end(), "poll"), actions.end());
    const std::vector<std::string> expected = {"request_login", "verify_login", "devices",
                                               "devices",       "pair_code",    "device_status",
                                               "pair",          "logout",       "device_status"};
    ASSERT_GE(actions.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(actions.begin(), actions.begin() + expected.size()),
              expected);
    const auto pairs = api->requests("pair");
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].body.at("platform"), platformText().platformName);

    // The readiness check signed a fresh text with the chosen certificate and the typed PIN.
    const auto calls = signer->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].pin, "1234");
    EXPECT_EQ(calls[0].certificate.thumbprint, certificate.thumbprint);
    const std::string text(calls[0].document.begin(), calls[0].document.end());
    EXPECT_TRUE(text.starts_with("KESTO signing readiness check "));
    EXPECT_EQ(text.size(), 30u + 36u);
    EXPECT_TRUE(Uuid::parse(text.substr(30)));

    // The agent runs: it polls with the device credential.
    spinUntil([&] { return !api->requests("poll").empty(); }, "the agent polled");
    EXPECT_EQ(api->requests("poll")[0].bearer, pending.token);
}

TEST_F(LifecycleTest, ARejectedPinSavesNothingAndKeepsTheAccount) {
    signIn();
    signer->script({Signature::fail(SignerFailure("TOKEN_PIN_REJECTED", "0x8010006B"))});
    pairWith("0000");
    settle();
    EXPECT_EQ(model->notice(), messageForCode("TOKEN_PIN_REJECTED") + " Код: 0x8010006B");
    EXPECT_FALSE(vault->stored());
    EXPECT_TRUE(api->requests("pair").empty());
    EXPECT_TRUE(api->requests("logout").empty());
    EXPECT_EQ(model->step(), Step::certificate);

    // The identity stays: another PIN can be tried without signing in again.
    api->script("devices", {Reply::ok({{"supportedPlatforms", {"linux"}}})});
    api->script("device_status", {Reply::status(401), statusOfSaved()});
    api->script("pair", {accepted()});
    pairWith("1234");
    settle();
    EXPECT_FALSE(vault->stored()->enrollment);
    EXPECT_EQ(signer->calls().size(), 2u);
}

TEST_F(LifecycleTest, AConnectionAlreadySavedIsRefusedBeforeAnythingIsSent) {
    signIn();
    vault->preset(testConnection());
    const auto before = api->requests().size();
    pairWith();
    settle();
    EXPECT_EQ(model->notice(), messageForCode("ALREADY_CONNECTED"));
    EXPECT_EQ(api->requests().size(), before);
    EXPECT_TRUE(signer->calls().empty());
}

TEST_F(LifecycleTest, AFailedFinishLeavesThePendingConnectionToFinishLater) {
    signIn();
    // Not registered, and "pair" refused outright.
    api->script("device_status", {Reply::status(401)});
    api->script("pair", {Reply::fail(APIError(400, {{"error", "Код истёк"}}))});
    pairWith();
    settle();
    EXPECT_EQ(model->step(), Step::ready);
    ASSERT_TRUE(model->connection());
    EXPECT_TRUE(model->connection()->enrollment);
    EXPECT_EQ(model->notice(), "Код истёк");
    EXPECT_EQ(model->readyTitle(), "Подключение сохранено локально");
    EXPECT_TRUE(api->requests("logout").empty()); // the account stays open
    const auto pending = *vault->stored();
    EXPECT_TRUE(pending.enrollment);

    // Finished later, without SMS or PIN.
    const auto sent = api->requests().size();
    api->script("device_status", {Reply::status(401), Reply::ok(deviceStatusReply(pending))});
    api->script("pair", {Reply::ok({{"id", pending.id.lower()}, {"token", pending.token}})});
    model->refreshOrResume();
    settle();
    EXPECT_FALSE(model->connection()->enrollment);
    EXPECT_FALSE(vault->stored()->enrollment);
    EXPECT_EQ(model->notice(), "");
    EXPECT_EQ(login->registrations, 0); // autoStart was off
    const auto after = api->requests();
    for (auto i = sent; i < after.size(); ++i) {
        const auto action = after[i].body.value("action", "");
        EXPECT_TRUE(action == "device_status" || action == "pair" || action == "poll") << action;
    }
}

TEST_F(LifecycleTest, AFailedLoginItemIsNoticedUntilTheStatusAnswers) {
    auto connection = testConnection();
    connection.autoStart = true;
    vault->preset(connection);
    login->failRegister = true;
    // The status request hangs; meanwhile the event loop keeps turning.
    api->script("device_status", {Reply::blocked()});
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(1);
    auto restoring = model->restore();
    spinUntil([&] { return ticks >= 20 && model->notice() == platformText().loginItemFailed; },
              "the notice while the status request is open");
    // The status request is started from the event loop, so wait for it without blocking it.
    spinUntil([&] { return api->requests("device_status").size() == 1; }, "the status request");
    EXPECT_TRUE(model->noticeError());
    EXPECT_EQ(login->registrations, 1);
    EXPECT_FALSE(restoring.isReady());
    // Shutdown ends the open request silently.
    run(model->shutdown());
    spinUntil([&] { return restoring.isReady(); }, "restore ended");
    EXPECT_EQ(model->notice(), platformText().loginItemFailed);
}

TEST_F(LifecycleTest, RestoreRunsOnceAndFinishesAPendingPairing) {
    auto pending = testConnection();
    pending.enrollment = Enrollment{newCredential(), "Рабочий компьютер"};
    vault->preset(pending);
    api->script("device_status", {Reply::status(401), Reply::ok(deviceStatusReply(pending))});
    api->script("pair", {Reply::ok({{"id", pending.id.lower()}, {"token", pending.token}})});
    auto first = model->restore();
    auto second = model->restore();
    EXPECT_TRUE(second.isReady());
    run(std::move(first));
    EXPECT_EQ(vault->loads() >= 1, true);
    EXPECT_EQ(model->step(), Step::ready);
    EXPECT_FALSE(model->connection()->enrollment);
    EXPECT_EQ(api->requests("pair").size(), 1u);
    EXPECT_TRUE(model->restored());
}

TEST_F(LifecycleTest, TheStatusTaskRefreshesOnlyAFinishedConnectionAndEndsWithShutdown) {
    build(AppModelOptions{.statusPeriod = 10ms});
    auto pending = testConnection();
    pending.enrollment = Enrollment{newCredential(), "Рабочий компьютер"};
    vault->preset(pending);
    // Not registered and pair refused: it stays pending.
    api->script("device_status", {Reply::status(401)});
    api->script("pair", {Reply::status(400)});
    run(model->restore());
    EXPECT_TRUE(model->connection()->enrollment);
    const auto pendingChecks = api->requests("device_status").size();
    spinFor(100ms);
    EXPECT_EQ(api->requests("device_status").size(), pendingChecks);

    // A finished connection is refreshed by the task.
    build(AppModelOptions{.statusPeriod = 10ms});
    const auto finished = testConnection();
    vault->preset(finished);
    std::vector<Reply> answers(1000, Reply::ok(deviceStatusReply(finished)));
    api->script("device_status", answers);
    run(model->restore());
    spinUntil([&] { return api->requests("device_status").size() >= 4; }, "refreshed again");

    run(model->shutdown());
    spinFor(30ms);
    const auto stopped = api->requests("device_status").size();
    spinFor(100ms);
    EXPECT_EQ(api->requests("device_status").size(), stopped);
}

// The terminal's connect and logout end right after their flow; a running `run` or window
// signs meanwhile, and a second agent would take jobs from it.
TEST_F(LifecycleTest, AModelThatLeavesSigningToAnotherNeverPolls) {
    build(AppModelOptions{.signInBackground = false});
    const auto connection = testConnection();
    vault->preset(connection);
    api->script("device_status", {Reply::ok(deviceStatusReply(connection))});
    run(model->restore());
    EXPECT_EQ(model->step(), Step::ready);
    EXPECT_EQ(api->requests("device_status").size(), 1u);
    spinFor(200ms); // ten of the agent's waits
    EXPECT_TRUE(api->requests("poll").empty());
}

TEST_F(LifecycleTest, APausedConnectionShowsItsReason) {
    auto connection = testConnection();
    connection.paused = true;
    connection.pauseReason = "CONNECTION_REVOKED";
    vault->preset(connection);
    api->script("device_status", {Reply::ok(deviceStatusReply(connection))});
    run(model->restore());
    EXPECT_EQ(model->notice(), messageForCode("CONNECTION_REVOKED"));
    EXPECT_TRUE(model->noticeError());
    EXPECT_EQ(model->readyTitle(), "Подписание приостановлено");
    EXPECT_TRUE(api->requests("poll").empty()); // the agent is not started for it

    // The service pausing a connection that has no reason of its own.
    build();
    const auto running = testConnection();
    vault->preset(running);
    auto paused = deviceStatusReply(running);
    paused["paused"] = true;
    api->script("device_status", {Reply::ok(paused)});
    run(model->restore());
    EXPECT_EQ(model->notice(), messageForCode("SIGNING_PAUSED"));
}

TEST_F(LifecycleTest, LogoutWithNothingSavedOnlyClearsTheNotice) {
    model->setDigits("9991234567");
    model->inform("было", true);
    model->logout();
    settle();
    EXPECT_EQ(model->notice(), "");
    EXPECT_EQ(model->digits(), "9991234567");
    EXPECT_TRUE(api->requests().empty());
    EXPECT_EQ(login->unregistrations, 0);
}

struct LogoutCase {
    const char* label;
    Reply disconnect;
    bool loggedOut;
    std::string notice;
};

TEST_F(LifecycleTest, LogoutEndsAsTheServiceAnswers) {
    const LogoutCase cases[] = {
        {"accepted", Reply::ok(), true, "Вы вышли из аккаунта. Фоновое подписание остановлено."},
        {"device unknown", Reply::status(401), true,
         "Вы вышли из аккаунта. Фоновое подписание остановлено."},
        {"unreachable", Reply::fail(SignerFailure("KESTO_NETWORK")), false,
         messageForCode("KESTO_NETWORK")},
    };
    for (const auto& c : cases) {
        build();
        const auto connection = testConnection();
        vault->preset(connection);
        api->script("device_status", {Reply::ok(deviceStatusReply(connection))});
        run(model->restore());
        spinUntil([&] { return !api->requests("poll").empty(); }, "the agent polled");
        const auto journal = directory.path() / "root" / connection.id.upper();
        ASSERT_TRUE(std::filesystem::exists(journal)) << c.label;

        api->script("disconnect", {c.disconnect});
        model->logout();
        settle();
        EXPECT_EQ(model->notice(), c.notice) << c.label;
        EXPECT_EQ(model->noticeError(), !c.loggedOut) << c.label;
        const auto polls = api->requests("poll").size();
        spinFor(60ms);
        EXPECT_EQ(api->requests("poll").size(), polls) << c.label << ": the agent stopped";
        if (c.loggedOut) {
            EXPECT_FALSE(vault->stored()) << c.label;
            EXPECT_FALSE(std::filesystem::exists(journal)) << c.label;
            EXPECT_EQ(login->unregistrations, 1) << c.label;
            EXPECT_EQ(model->step(), Step::phone) << c.label;
            EXPECT_FALSE(model->connection()) << c.label;
            EXPECT_FALSE(model->status()) << c.label;
        } else {
            ASSERT_TRUE(vault->stored()) << c.label;
            EXPECT_TRUE(vault->stored()->paused) << c.label;
            EXPECT_TRUE(model->connection()->paused) << c.label;
            EXPECT_EQ(model->step(), Step::ready) << c.label;
            EXPECT_EQ(login->unregistrations, 0) << c.label;
        }
    }
}

TEST_F(LifecycleTest, AFailedUnregistrationStillLogsOut) {
    const auto connection = testConnection();
    vault->preset(connection);
    login->failUnregister = true;
    run(model->restore());
    model->logout();
    settle();
    EXPECT_EQ(model->notice(), "Вы вышли из аккаунта. Фоновое подписание остановлено.");
    EXPECT_FALSE(vault->stored());
}

TEST_F(LifecycleTest, ShutdownClosesTheAccountAndCancelsARunningAction) {
    signIn();
    api->script("pair_code", {Reply::blocked()});
    pairWith();
    spinUntil([&] { return !api->requests("pair_code").empty(); }, "the code requested");
    run(model->shutdown());
    settle();
    EXPECT_EQ(model->notice(), ""); // a cancellation ends silently
    EXPECT_EQ(api->requests("logout").size(), 1u);
    EXPECT_FALSE(vault->stored());
}

} // namespace
} // namespace kesto::test
