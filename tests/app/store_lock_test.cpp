// A locked secret store: the connection is neither lost nor forgotten, the service is not
// polled, and everything goes on by itself once the store is unlocked. User actions that need
// the store ask it to unlock, for a bounded time.
#include <algorithm>

#include "core/failure.hpp"
#include "tests/support/model_test.hpp"

namespace kesto::test {
namespace {

using namespace std::chrono_literals;

class StoreLockTest : public ModelTest {
protected:
    // "device_status" answered for the device that asks, as often as asked.
    void answerStatus() {
        api->script("device_status",
                    std::vector<Reply>(64, Reply::from([this](const Json&) {
                                           return deviceStatusReply(*vault->stored());
                                       })));
    }

    const std::string lockedText = messageForCode("KEYCHAIN_LOCKED");
};

TEST_F(StoreLockTest, LockedAtStartTheConnectionIsReadOnceTheStoreIsUnlocked) {
    build(AppModelOptions{.statusPeriod = 20ms});
    const auto connection = testConnection();
    vault->preset(connection);
    vault->lock(true);
    answerStatus();
    run(model->restore());
    EXPECT_EQ(model->step(), Step::ready) << "no phone step for a store that may hold it";
    EXPECT_TRUE(model->storeLocked());
    EXPECT_EQ(model->readyTitle(), lockedText);
    spinFor(100ms);
    EXPECT_TRUE(api->requests().empty());
    EXPECT_EQ(vault->unlockPrompts(), 0) << "the background raised the store's prompt";

    vault->lock(false);
    spinUntil([&] { return model->connection() && !api->requests("poll").empty(); },
              "the connection read and signing started");
    EXPECT_EQ(model->connection(), connection);
    EXPECT_FALSE(model->storeLocked());
    EXPECT_EQ(model->step(), Step::ready);
}

// Nothing saved once the store opens: only now is it the phone step.
TEST_F(StoreLockTest, UnlockedAndEmptyLeadsToThePhoneStep) {
    vault->lock(true);
    run(model->restore());
    ASSERT_EQ(model->step(), Step::ready);
    vault->lock(false);
    model->refreshOrResume();
    settle();
    EXPECT_EQ(model->step(), Step::phone);
    EXPECT_FALSE(model->storeLocked());
    EXPECT_EQ(model->notice(), "");
}

TEST_F(StoreLockTest, LockedWhileSigningKeepsTheConnectionAndGoesOnAfterTheUnlock) {
    const auto connection = testConnection();
    vault->preset(connection);
    answerStatus();
    reachReady();
    spinUntil([&] { return !api->requests("poll").empty(); }, "the agent polled");

    vault->lock(true);
    model->refreshOrResume();
    settle();
    EXPECT_TRUE(model->storeLocked());
    EXPECT_EQ(model->connection(), connection);
    EXPECT_EQ(model->step(), Step::ready);
    EXPECT_EQ(model->readyTitle(), lockedText);
    const auto polls = api->requests("poll").size();
    spinFor(100ms);
    EXPECT_EQ(api->requests("poll").size(), polls) << "polled while the store was locked";

    vault->lock(false);
    spinUntil([&] { return api->requests("poll").size() > polls; }, "polling again");
    model->refreshOrResume();
    settle();
    EXPECT_FALSE(model->storeLocked());
    EXPECT_NE(model->readyTitle(), lockedText);
    EXPECT_EQ(vault->unlockPrompts(), 0);
}

// The SMS step asks the store first: locked, it asks for the password, and a prompt nobody
// answers ends at the bound before any SMS is sent.
TEST_F(StoreLockTest, AStoreThatStaysLockedStopsTheSignInBeforeTheSms) {
    build(AppModelOptions{.unlockLimit = 50ms});
    vault->lock(true);
    std::vector<std::string> notices;
    QObject::connect(model.get(), &AppModel::changed, [&] {
        if (notices.empty() || notices.back() != model->notice()) {
            notices.push_back(model->notice());
        }
    });
    model->setDigits("9990000000");
    model->requestSMS();
    settle();
    EXPECT_EQ(model->step(), Step::phone);
    EXPECT_TRUE(api->requests().empty());
    EXPECT_EQ(vault->unlockPrompts(), 1);
    EXPECT_TRUE(model->noticeError());
    EXPECT_NE(model->notice().find("осталось заблокированным"), std::string::npos)
        << model->notice();
    EXPECT_NE(std::find_if(notices.begin(), notices.end(),
                           [](const std::string& notice) {
                               return notice.find("запрашивает пароль") != std::string::npos;
                           }),
              notices.end());
}

} // namespace
} // namespace kesto::test
