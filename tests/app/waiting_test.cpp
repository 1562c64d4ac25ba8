// What must never keep the user waiting: the quit, the logout and the window at start, on a
// service that does not answer; and what a failure inside restore must not leave behind.
#include <stdexcept>

#include "tests/support/model_test.hpp"

namespace kesto::test {
namespace {

using namespace std::chrono_literals;

class WaitingTest : public ModelTest {};

TEST_F(WaitingTest, TheAccountSignOutAtQuitEndsOnItsOwnDeadline) {
    build(AppModelOptions{.signOutLimit = 100ms});
    signIn();
    api->script("logout", {Reply::blocked()}); // only a stop ends it
    run(model->shutdown());
    EXPECT_EQ(api->requests("logout").size(), 1u);
    EXPECT_FALSE(model->busy());
}

TEST_F(WaitingTest, TheFirstStatusRequestRunsOutsideTheRestoringAction) {
    const auto connection = testConnection();
    vault->preset(connection);
    api->script("device_status", {Reply::blocked()});
    auto restoring = model->restore();
    spinUntil([&] { return api->requests("device_status").size() == 1; }, "the status request");
    EXPECT_EQ(model->step(), Step::ready);
    EXPECT_FALSE(model->busy()) << "logout and close must not wait for the status";
    EXPECT_FALSE(restoring.isReady());
    run(model->shutdown());
    spinUntil([&] { return restoring.isReady(); }, "restore ended");
    EXPECT_EQ(model->notice(), ""); // cancelled silently
}

TEST_F(WaitingTest, AFailureInsideRestoreStillEndsTheAction) {
    const auto connection = testConnection();
    vault->preset(connection);
    api->script("device_status", {Reply::ok(deviceStatusReply(connection))});
    // A fault the flows do not expect, thrown while restore runs.
    bool thrown = false;
    QObject::connect(model.get(), &AppModel::changed, model.get(), [&] {
        if (model->step() == Step::ready && !std::exchange(thrown, true)) {
            throw std::runtime_error("unexpected");
        }
    });
    run(model->restore());
    EXPECT_TRUE(thrown);
    EXPECT_FALSE(model->busy());
    EXPECT_TRUE(model->noticeError());
    run(model->shutdown()); // waits for no action
}

struct RemovedCase {
    const char* label;
    bool running; // removed while the model runs, or before it started
};

TEST_F(WaitingTest, ASavedItemRemovedFromOutsideTakesTheAutostartEntryWithIt) {
    const RemovedCase cases[] = {{"while running", true}, {"before the start", false}};
    for (const auto& c : cases) {
        build();
        auto connection = testConnection();
        connection.autoStart = true;
        login->present = true;
        if (c.running) {
            vault->preset(connection);
            api->script("device_status", {Reply::ok(deviceStatusReply(connection)),
                                          Reply::ok(deviceStatusReply(connection))});
            run(model->restore());
            ASSERT_EQ(model->step(), Step::ready) << c.label;
            vault->preset(std::nullopt);
            model->refreshOrResume();
            settle();
            EXPECT_TRUE(model->noticeError()) << c.label;
        } else {
            run(model->restore());
        }
        EXPECT_EQ(model->step(), Step::phone) << c.label;
        EXPECT_FALSE(login->present) << c.label;
    }
}

} // namespace
} // namespace kesto::test
