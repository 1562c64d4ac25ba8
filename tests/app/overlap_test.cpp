// Work that the model runs besides a user action: restore's finish of a pending pairing, the
// status refresh, and a pairing that finishes while the application quits. Each reply is held
// open by a gate, so that the overlap happens every time.
#include "core/platform_text.hpp"
#include "tests/support/model_test.hpp"

namespace kesto::test {
namespace {

using namespace std::chrono_literals;

const std::string loggedOut = std::string("Вы вышли из аккаунта. Фоновое подписание остановлено.") +
                              std::string(platformText().keptAfterDelete);

class OverlapTest : public ModelTest {
protected:
    // A connection saved and restored, its first status answered.
    Connection restoreFinished() {
        const auto connection = testConnection();
        vault->preset(connection);
        api->script("device_status", {Reply::ok(deviceStatusReply(connection))});
        run(model->restore());
        EXPECT_EQ(model->step(), Step::ready);
        return connection;
    }
};

TEST_F(OverlapTest, RestoreFinishingAPairingIsAUserActionThatLogoutCannotUndo) {
    auto pending = testConnection();
    pending.enrollment = Enrollment{newCredential(), "Рабочий компьютер"};
    pending.autoStart = true;
    vault->preset(pending);
    const auto gate = std::make_shared<Gate>();
    api->script("device_status", {Reply::status(401), Reply::ok(deviceStatusReply(pending))});
    api->script("pair",
                {Reply::ok({{"id", pending.id.lower()}, {"token", pending.token}}).heldBy(gate)});
    auto restoring = model->restore();
    spinUntil([&] { return gate->held() > 0; }, "the reply held");
    spinFor(20ms);
    EXPECT_TRUE(model->busy()) << "the window must show the finish as running";

    // Both are refused while the finish runs.
    model->logout();
    model->refreshOrResume();
    gate->open();
    run(std::move(restoring));
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(api->requests("pair").size(), 1u);
    EXPECT_TRUE(api->requests("disconnect").empty());
    ASSERT_TRUE(vault->stored());
    EXPECT_FALSE(vault->stored()->enrollment);
    EXPECT_EQ(login->registrations, 1);

    // Asked again once the finish has ended, the logout goes through and stays done.
    model->logout();
    settle();
    EXPECT_EQ(model->notice(), loggedOut);
    EXPECT_FALSE(vault->stored());
    EXPECT_FALSE(login->present);
    spinFor(60ms);
    EXPECT_EQ(model->step(), Step::phone);
    EXPECT_EQ(model->readyTitle(), "Ожидаем подтверждение связи с KESTO");
}

TEST_F(OverlapTest, AStatusReplyThatArrivesAfterALogoutIsDropped) {
    const auto connection = restoreFinished();
    const auto gate = std::make_shared<Gate>(false);
    api->script("device_status", {Reply::ok(deviceStatusReply(connection)).heldBy(gate)});
    // The status task's refresh, which runs outside any action.
    auto late = model->refresh();
    spinUntil([&] { return gate->held() > 0; }, "the reply held");
    model->logout();
    settle();
    ASSERT_EQ(model->notice(), loggedOut);

    gate->open();
    run(std::move(late));
    EXPECT_EQ(model->notice(), loggedOut);
    EXPECT_FALSE(model->noticeError());
    EXPECT_FALSE(model->connection());
    EXPECT_FALSE(model->status());
    EXPECT_EQ(model->step(), Step::phone);
    EXPECT_NE(model->readyTitle(), platformText().connectedTitle);
}

TEST_F(OverlapTest, AnOlderStatusReplyNeverReplacesANewerOne) {
    const auto connection = restoreFinished();
    const auto gate = std::make_shared<Gate>(false);
    auto paused = deviceStatusReply(connection);
    paused["paused"] = true;
    // The first request is answered "online" late; the second "paused" at once.
    api->script("device_status",
                {Reply::ok(deviceStatusReply(connection)).heldBy(gate), Reply::ok(paused)});
    auto older = model->refresh();
    spinUntil([&] { return gate->held() > 0; }, "the reply held");
    run(model->refresh());
    ASSERT_TRUE(model->status());
    EXPECT_TRUE(model->status()->paused);
    gate->open();
    run(std::move(older));
    EXPECT_TRUE(model->status()->paused);
    EXPECT_EQ(model->notice(), messageForCode("SIGNING_PAUSED"));
}

TEST_F(OverlapTest, ASavedItemRemovedFromOutsideReturnsToThePhoneStep) {
    const auto connection = restoreFinished();
    vault->preset(std::nullopt);
    api->script("device_status", {Reply::ok(deviceStatusReply(connection))});
    model->refreshOrResume();
    settle();
    EXPECT_EQ(model->step(), Step::phone);
    EXPECT_FALSE(model->connection());
    EXPECT_FALSE(model->status());
    EXPECT_EQ(model->notice(),
              "Подключение этого компьютера удалено из хранилища паролей. Подключите компьютер "
              "заново.");
    EXPECT_TRUE(model->noticeError());
}

TEST_F(OverlapTest, QuitWinsOverAPairingThatIsFinishing) {
    signIn();
    const auto signOut = std::make_shared<Gate>();
    api->script("device_status", {Reply::status(401)});
    api->script("pair_code", {Reply::ok({{"code", newCredential()}})});
    api->script(
        "pair", {Reply::from([](const Json& request) {
            return Json{{"id", request.at("deviceId")}, {"token", request.at("deviceToken")}};
        })});
    api->script("logout", {Reply::ok().heldBy(signOut)});
    model->setAutoStart(true);
    model->setPin("1234");
    model->connect();
    // The pairing has finished and is signing the account out when the quit comes.
    spinUntil([&] { return signOut->held() > 0; }, "the sign-out held");
    auto quitting = model->shutdown();
    spinFor(50ms);
    signOut->open();
    run(std::move(quitting));
    EXPECT_FALSE(model->busy()) << "shutdown waits for the action";
    EXPECT_EQ(signOut->passed(), 1) << "the account sign-out was cancelled";
    ASSERT_TRUE(vault->stored());
    EXPECT_FALSE(vault->stored()->enrollment) << "the finished pairing stays saved";
    spinFor(100ms); // five of the agent's waits
    EXPECT_TRUE(api->requests("poll").empty()) << "an agent started after shutdown";
    EXPECT_EQ(login->registrations, 0);
}

} // namespace
} // namespace kesto::test
