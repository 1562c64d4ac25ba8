/*
 * Runs the power and network watches against a private D-Bus daemon and checks that what they
 * report steers a signing agent. FakeSystemBus starts the daemon and a Python fake once, points
 * the process's system bus at them, and lets a test trigger events and read the fake's log. The
 * watches pass their news to the agent through its holds, and the tests observe the effect in the
 * number of polls and in the journal files the fake lists. The bus must exist before anything
 * connects to the system bus, and the tests are skipped if it did not come up.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>
#include <QStringList>

#include "agent/signing_agent.hpp"
#include "app/network_watch.hpp"
#include "app/power_watch.hpp"
#include "tests/agent/fixtures.hpp"
#include "tests/agent/memory_vault.hpp"
#include "tests/agent/scripted_service.hpp"
#include "tests/agent/scripted_signer.hpp"
#include "tests/support/event_loop.hpp"

namespace kesto::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A private system bus with the fake login manager and NetworkManager on it, for the whole
// program: the process keeps one system-bus connection.
class FakeSystemBus {
public:
    // Built on first use and shared by the tests, because Qt caches the system-bus connection and
    // a second daemon at another address would not be picked up.
    static FakeSystemBus& instance() {
        static FakeSystemBus bus;
        return bus;
    }

    [[nodiscard]] bool ready() const { return ready_; }
    // The fake receives this same directory, which is how its events can name the journal files
    // present at that moment.
    [[nodiscard]] const fs::path& journalRoot() const { return root_; }

    // Blocks until the fake has answered. ASSERT_EQ leaves only this helper, so after a failed
    // call the test goes on with the failure recorded.
    void control(const char* method, const QVariantList& arguments = {}) {
        auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                                   QStringLiteral("/test"),
                                                   QStringLiteral("ru.kesto.Test"), method);
        call.setArguments(arguments);
        const auto reply = QDBusConnection::systemBus().call(call);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    // The log grows over the whole test and reading does not clear it, so expectations compare the
    // full list from its start.
    QStringList events() {
        const auto reply = QDBusConnection::systemBus().call(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/test"),
            QStringLiteral("ru.kesto.Test"), QStringLiteral("Events")));
        return reply.arguments().value(0).toStringList();
    }

    // The fake goes before the daemon it is connected to, and both are waited for before their
    // directory is removed. After an early return from the constructor fake_ was never started,
    // and both calls on it do nothing.
    ~FakeSystemBus() {
        for (auto* process : {&fake_, &daemon_}) {
            process->kill();
            process->waitForFinished();
        }
        fs::remove_all(scratch_);
    }

private:
    FakeSystemBus() {
        ensureCoreApplication();
        // Also creates scratch_, where the daemon places its socket.
        fs::create_directories(root_);
        // The session configuration lets an ordinary user own names such as
        // org.freedesktop.login1, which the system one reserves. Without forking, the daemon stays
        // the child that kill() reaches. The printed address doubles as the sign that it is
        // listening.
        daemon_.start(
            QStringLiteral("dbus-daemon"),
            {QStringLiteral("--session"), QStringLiteral("--nofork"),
             QStringLiteral("--print-address=1"),
             QString::fromStdString("--address=unix:path=" + (scratch_ / "bus").string())});
        if (!daemon_.waitForReadyRead(10000)) {
            return;
        }
        const auto address = daemon_.readLine().trimmed();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.constData(), 1);
        fake_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Started after the address is in the environment, since the child inherits it and finds
        // the private bus that way.
        fake_.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(KESTO_FAKE_SYSTEM_BUS),
                                                         QString::fromStdString(root_.string())});
        // The fake's line tells that it can take calls. Silence for ten seconds or a different
        // line leaves ready_ false.
        ready_ = fake_.waitForReadyRead(10000) && fake_.readLine().trimmed() == "ready";
    }

    const fs::path scratch_ =
        fs::temp_directory_path() / ("kesto-system-bus-" + Uuid::random().lower());
    // Initialized from scratch_, so it must stay declared after it.
    const fs::path root_ = scratch_ / "root";
    QProcess daemon_;
    QProcess fake_;
    bool ready_ = false;
};

// An agent whose waits last an hour: only the watches start a cycle early.
class SystemWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus.ready()) {
            GTEST_SKIP() << "no private system bus with the fakes (dbus-daemon, python3-dbus)";
        }
        vault.preset(connection);
    }
    // The agent stops first, so that it no longer writes into the directory being removed.
    // Removing it keeps a journaled outcome from reaching the next test. This also runs after a
    // skip, with an agent that was never started.
    void TearDown() override {
        agent.stop();
        fs::remove_all(bus.journalRoot() / connection.id.upper());
    }

    std::size_t polls() const { return api.requests("poll").size(); }

    FakeSystemBus& bus = FakeSystemBus::instance();
    Connection connection = testConnection();
    MemoryVault vault;
    ScriptedService api;
    ScriptedSigner signer;
    // Declared last because it is built from the members above and must be destroyed before them.
    SigningAgent agent{api, vault, signer, bus.journalRoot(), SigningWaits{1h, 1h}};
};

TEST_F(SystemWatchTest, SleepWaitsForTheJournaledOutcomeAndWakePollsAtOnce) {
    const auto power = watchPower(agent.holds());
    agent.inhibitSleepWith(power.get());
    // The first promise tells the test that signing is under way; the second keeps it under way
    // until the test has seen sleep announced.
    std::promise<void> signing;
    std::promise<void> finish;
    auto finished = finish.get_future().share();
    signer.script({Signature{.during = [&] {
        signing.set_value();
        finished.wait();
    }}});
    api.script("poll", {Reply::ok({{"job", jobReply(connection, documentBytes("<doc/>"))}})});
    // Kept journaled, so that each listing shows whether the outcome was written.
    api.script("complete", {Reply::status(503)});

    agent.start(connection);
    // A plain wait without turning the event loop works because the agent signs on another thread.
    signing.get_future().wait();
    bus.control("Suspend");
    spinUntil([&] { return agent.holds().holds(Hold::sleeping); }, "sleep announced");
    // The lock is taken but not released, so the fake has not slept yet.
    EXPECT_EQ(bus.events(), QStringList{QStringLiteral("inhibit sleep delay")});

    finish.set_value();
    spinUntil([&] { return bus.events().size() == 3; }, "slept");
    // Both journal files are already listed at the release, so the outcome was on disk before the
    // lock was given up.
    EXPECT_EQ(bus.events(), (QStringList{QStringLiteral("inhibit sleep delay"),
                                         QStringLiteral("release: .job .result"),
                                         QStringLiteral("slept: .job .result")}));
    EXPECT_EQ(polls(), 1U);

    bus.control("Wake");
    spinUntil([&] { return !agent.holds().any(); }, "wake announced");
    spinUntil([&] { return polls() == 2; }, "a poll on wake");
    spinFor(300ms); // one wake, one cycle
    EXPECT_EQ(polls(), 2U);
    EXPECT_FALSE(agent.holds().any());
    EXPECT_EQ(bus.events().size(), 3); // idle cycles take no lock
}

TEST_F(SystemWatchTest, ConnectivityBackOrANewDefaultRouteStartsTheNextCycle) {
    const auto network = watchNetwork(agent.holds());
    agent.start(connection);
    spinUntil([&] { return polls() == 1; });
    // The U suffix makes the argument an unsigned 32-bit integer on the bus, the type
    // NetworkManager uses for its state.
    bus.control("SetState", {20U}); // disconnected
    bus.control("SetState", {70U}); // connected, globally
    spinUntil([&] { return polls() == 2; }, "a poll on connectivity back");
    // The state stays at 70, so this third poll can come only from the changed primary connection.
    bus.control("SetPrimary", {QVariant::fromValue(QDBusObjectPath(
                                  "/org/freedesktop/NetworkManager/ActiveConnection/7"))});
    spinUntil([&] { return polls() == 3; }, "a poll on a new primary connection");
}

} // namespace
} // namespace kesto::test
