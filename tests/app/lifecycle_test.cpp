// Pairing, restore, status, logout and shutdown.
#include <QTimer>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/platform_text.hpp"
#include "storage/job_journal.hpp"
#include "storage/signing_history.hpp"
#include "tests/support/model_test.hpp"

namespace kesto::test {
namespace {

std::string loggedOutNotice() {
    return std::string("Вы вышли из аккаунта. Фоновое подписание остановлено.") +
           std::string(platformText().keptAfterDelete);
}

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

    std::filesystem::path journalOf(const Connection& connection) const {
        return directory.path() / "root" / connection.id.upper();
    }

    // A job journaled for the connection, with a failed outcome when `outcome` is true.
    SigningJob journaled(const Connection& connection, bool outcome) {
        const auto document = documentBytes("<document>Договор</document>");
        const SigningJob job{.id = Uuid::random(),
                             .lease = newCredential(),
                             .xml = base64Encode(document),
                             .sha256 = digest(document),
                             .thumbprint = connection.certificate.thumbprint,
                             .expiresAt = now() + 5min};
        JobJournal journal(directory.path() / "root", connection);
        journal.write(job, job.id, jobSuffix);
        if (outcome) {
            journal.write(SigningResult{.jobId = job.id, .lease = job.lease, .failed = true},
                          job.id, resultSuffix);
        }
        return job;
    }

    bool journalEmpty(const Connection& connection) const {
        return !std::filesystem::exists(journalOf(connection)) ||
               std::filesystem::is_empty(journalOf(connection));
    }
};

struct ConnectRefusal {
    const char* label;
    std::string thumbprint;
    std::string pin;
    std::string notice;
};

TEST_F(LifecycleTest, ConnectDoesNothingWithoutACertificateOrAPinTheSignerTakes) {
    signIn();
    const auto before = api->requests().size();
    const auto listed = testCertificate().thumbprint;
    const auto pinRefused = messageForCode("INVALID_PIN_FORMAT");
    const ConnectRefusal cases[] = {
        {"certificate not listed", "FFFF", "1234", "Выберите сертификат из списка."},
        {"empty PIN", listed, "", pinRefused},
        {"PIN over 256 bytes", listed, std::string(257, '1'), pinRefused},
        {"PIN with a zero byte", listed, std::string{'1', '2', '\0', '3', '4'}, pinRefused},
    };
    for (const auto& c : cases) {
        model->inform("");
        model->setSelectedThumb(c.thumbprint);
        model->setPin(c.pin);
        EXPECT_FALSE(model->canConnect()) << c.label;
        model->connect();
        EXPECT_FALSE(model->busy()) << c.label;
        EXPECT_EQ(model->pin(), c.pin) << c.label;
        EXPECT_EQ(model->notice(), c.notice) << c.label;
        EXPECT_TRUE(model->noticeError()) << c.label;
    }
    EXPECT_EQ(api->requests().size(), before);
    EXPECT_EQ(vault->loads(), 0);

    model->setPin(std::string(256, '1'));
    EXPECT_TRUE(model->canConnect());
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
        EXPECT_TRUE(action == "device_status" || action == "pair" || action == "poll" ||
                    action == "logout")
            << action;
    }
    // The account the pairing began with is signed out once it is no longer needed.
    EXPECT_EQ(api->requests("logout").size(), 1u);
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
    spinFor(60ms);
    EXPECT_TRUE(api->requests("poll").empty()); // a paused connection never polls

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

// The outcome of a job journaled before a quit, of a connection paused meanwhile, is handed in
// after the next start; the paused connection never polls.
TEST_F(LifecycleTest, APausedConnectionHandsInWhatItsJournalHolds) {
    auto connection = testConnection();
    connection.paused = true;
    connection.pauseReason = "SIGNING_PAUSED";
    vault->preset(connection);
    const auto job = journaled(connection, true);
    api->script("device_status", {Reply::ok(deviceStatusReply(connection))});
    run(model->restore());
    spinUntil([&] { return !api->requests("complete").empty(); }, "the outcome handed in");
    const auto sent = api->requests("complete")[0];
    EXPECT_EQ(sent.body.at("jobId"), job.id.lower());
    EXPECT_EQ(sent.body.at("lease"), job.lease);
    EXPECT_EQ(sent.body.at("failed"), true);
    EXPECT_EQ(sent.bearer, connection.token);
    spinUntil([&] { return journalEmpty(connection); }, "the journal emptied");
    spinFor(60ms);
    EXPECT_TRUE(api->requests("poll").empty());
}

struct HandInCase {
    const char* label;
    Reply complete;
    std::string notice;
};

// A logout makes one bounded attempt to hand in the journal before it erases it, and says when
// something stayed behind.
TEST_F(LifecycleTest, LogoutHandsInTheJournalFirst) {
    const std::string undelivered =
        "Вы вышли из аккаунта. Фоновое подписание остановлено. Результаты некоторых заданий не "
        "удалось передать в KESTO: эти задания завершатся в KESTO по истечении их срока." +
        std::string(platformText().keptAfterDelete);
    const HandInCase cases[] = {
        {"accepted", Reply::ok(), loggedOutNotice()},
        {"already answered", Reply::status(409), loggedOutNotice()},
        {"unavailable", Reply::status(503), undelivered},
        {"no answer in time", Reply::blocked(), undelivered},
    };
    for (const auto& c : cases) {
        build(AppModelOptions{.handInLimit = 200ms});
        const auto connection = testConnection();
        vault->preset(connection);
        // An outcome, and a job whose signing never finished.
        const auto outcome = journaled(connection, true);
        const auto unfinished = journaled(connection, false);
        api->script("complete", {c.complete, c.complete});
        model->logout();
        settle();
        EXPECT_EQ(model->notice(), c.notice) << c.label;
        // Outcomes given up are a failure the terminal's exit status reports too.
        EXPECT_EQ(model->noticeError(), c.notice == undelivered) << c.label;
        EXPECT_FALSE(vault->stored()) << c.label;
        EXPECT_FALSE(std::filesystem::exists(journalOf(connection))) << c.label;
        // Handed in with the device credential, before it is given up.
        const auto actions = api->actions();
        const auto first = std::find(actions.begin(), actions.end(), "complete");
        const auto disconnect = std::find(actions.begin(), actions.end(), "disconnect");
        ASSERT_NE(first, actions.end()) << c.label;
        ASSERT_NE(disconnect, actions.end()) << c.label;
        EXPECT_LT(first, disconnect) << c.label;
        if (c.notice == undelivered) {
            continue;
        }
        const auto sent = api->requests("complete");
        ASSERT_EQ(sent.size(), 2u) << c.label;
        for (const auto& request : sent) {
            EXPECT_EQ(request.body.at("failed"), true) << c.label;
        }
        // Each job handed in has its final line in the history, which outlives the logout.
        const auto history = SigningHistory(historyDirectory(model->root())).read().entries;
        for (const auto& job : {outcome, unfinished}) {
            const auto entry = std::find_if(history.begin(), history.end(), [&](const auto& found) {
                return found.jobId == job.id;
            });
            ASSERT_NE(entry, history.end()) << c.label;
            EXPECT_EQ(entry->outcome, HistoryOutcome::interrupted) << c.label;
            EXPECT_TRUE(entry->deliveredAt.has_value()) << c.label;
        }
    }
}

TEST_F(LifecycleTest, ARevokedComputerSaysSo) {
    const auto connection = testConnection();
    vault->preset(connection);
    api->script("device_status", {Reply::status(401)});
    run(model->restore());
    EXPECT_EQ(model->notice(), messageForCode("CONNECTION_REVOKED"));
    EXPECT_TRUE(model->noticeError());
    EXPECT_EQ(model->readyTitle(), "Подписание приостановлено");
    ASSERT_TRUE(vault->stored());
    EXPECT_TRUE(vault->stored()->paused);
    EXPECT_EQ(vault->stored()->pauseReason, "CONNECTION_REVOKED");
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
        {"accepted", Reply::ok(), true, loggedOutNotice()},
        {"device unknown", Reply::status(401), true, loggedOutNotice()},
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

// A quit while the logout talks to the service ends it as a cancellation: the connection, the
// journal and the login item stay for the next start.
TEST_F(LifecycleTest, AQuitDuringTheLogoutKeepsTheJournal) {
    for (const std::string during : {"complete", "disconnect"}) {
        build();
        const auto connection = testConnection();
        vault->preset(connection);
        journaled(connection, true);
        // Before the disconnect, the hand-in finds the service unavailable.
        api->script("complete", {during == "complete" ? Reply::blocked() : Reply::status(503)});
        api->script("disconnect", {Reply::blocked()});
        model->logout();
        spinUntil([&] { return !api->requests(during).empty(); }, during.c_str());
        run(model->shutdown());
        settle();
        EXPECT_EQ(model->notice(), "") << during << ": a cancellation ends silently";
        EXPECT_FALSE(journalEmpty(connection)) << during;
        ASSERT_TRUE(vault->stored()) << during;
        EXPECT_TRUE(vault->stored()->paused) << during;
        EXPECT_EQ(login->unregistrations, 0) << during;
        EXPECT_TRUE(model->connection()) << during;
    }
}

TEST_F(LifecycleTest, AFailedUnregistrationStillLogsOut) {
    const auto connection = testConnection();
    vault->preset(connection);
    login->failUnregister = true;
    run(model->restore());
    model->logout();
    settle();
    EXPECT_EQ(model->notice(), loggedOutNotice());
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
