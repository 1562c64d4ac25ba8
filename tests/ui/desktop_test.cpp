// Notifications and the tray host against stand-ins of the desktop's services on a private
// session bus (the test runs under dbus-run-session).
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include "core/failure.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/ui/fake_notifications.hpp"
#include "tests/ui/model_fixture.hpp"
#include "ui/connection_notices.hpp"
#include "ui/desktop_notifier.hpp"
#include "ui/tray_host.hpp"

using namespace kesto;

namespace {

// The tray's watcher, with or without a panel registered as host.
class FakeWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
public:
    bool host = false;
    bool hostRegistered() const { return host; }

public slots:
    void RegisterStatusNotifierItem(const QString&) {}

signals:
    void StatusNotifierHostRegistered();
};

// Runs an object's slots on a thread of its own while it lives.
class OwnThread {
public:
    explicit OwnThread(QObject& object) {
        thread_.start();
        object.moveToThread(&thread_);
    }
    ~OwnThread() {
        thread_.quit();
        thread_.wait();
    }

private:
    QThread thread_;
};

// A connection of its own, so that calls go over the bus as from another process.
QDBusConnection serviceBus(const QString& name) {
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
}

void publish(QDBusConnection bus, QObject& object, const QString& service, const QString& path) {
    if (!bus.registerObject(path, &object,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerService(service)) {
        throw std::runtime_error("cannot publish " + service.toStdString());
    }
}

Connection pausedFor(const Connection& connection, const std::string& reason) {
    Connection paused = connection;
    paused.paused = true;
    paused.pauseReason = reason;
    return paused;
}

} // namespace

class DesktopTest : public QObject {
    Q_OBJECT

private:
    // Re-reads the connection and its status as the 15-second refresh does.
    static void refreshed(AppModel& model) {
        model.refreshOrResume();
        test::waitUntil([&] { return !model.busy(); });
    }

private slots:
    void initTestCase() {
        if (!QDBusConnection::sessionBus().isConnected()) {
            QSKIP("no session bus");
        }
    }

    // One notification per change of the connection's state, however often it is re-read.
    void oneNotificationPerChange() {
        auto bus = serviceBus(QStringLiteral("notifications"));
        test::FakeNotifications service;
        publish(bus, service, QStringLiteral("org.freedesktop.Notifications"),
                QStringLiteral("/org/freedesktop/Notifications"));

        kesto::testing::TemporaryDirectory temporary;
        test::ModelFixture fixture(temporary.path(), true, true);
        ui::DesktopNotifier notifier;
        ui::ConnectionNotices notices(*fixture.model, notifier);
        fixture.reachReady();
        QTest::qWait(100);
        QCOMPARE(service.shown.size(), std::size_t(0));

        const Connection saved = *fixture.vault->stored();
        fixture.vault->preset(pausedFor(saved, "SIGNING_PAUSED"));
        for (int k = 0; k < 3; ++k) {
            refreshed(*fixture.model);
        }
        QTRY_COMPARE(service.shown.size(), std::size_t(1));
        QTest::qWait(100);
        QCOMPARE(service.shown.size(), std::size_t(1));
        QCOMPARE(service.shown[0].summary, QStringLiteral("KESTO: подписание приостановлено"));
        QVERIFY(service.shown[0].body.startsWith(
            QString::fromStdString(SignerFailure("SIGNING_PAUSED").errorDescription())));
        QVERIFY(service.shown[0].actions.contains(QStringLiteral("default")));

        fixture.vault->preset(pausedFor(saved, "CONNECTION_REVOKED"));
        refreshed(*fixture.model);
        refreshed(*fixture.model);
        QTRY_COMPARE(service.shown.size(), std::size_t(2));
        QCOMPARE(service.shown[1].summary, QStringLiteral("KESTO: компьютер отключён"));
        // The next notification takes the place of the one before.
        QCOMPARE(service.shown[1].replaces, 41u);

        // Paired anew.
        fixture.vault->preset(saved);
        refreshed(*fixture.model);
        refreshed(*fixture.model);
        QTRY_COMPARE(service.shown.size(), std::size_t(3));
        QTest::qWait(100);
        QCOMPARE(service.shown.size(), std::size_t(3));
        QCOMPARE(service.shown[2].summary, QStringLiteral("KESTO: подписание возобновлено"));

        for (const auto& shown : service.shown) {
            for (const std::string& secret : {saved.pin, saved.token, saved.id.lower()}) {
                QVERIFY(!shown.body.contains(QString::fromStdString(secret)));
                QVERIFY(!shown.summary.contains(QString::fromStdString(secret)));
            }
        }

        // A click on this application's notification opens the window; on another's, nothing.
        QSignalSpy activated(&notifier, &ui::DesktopNotifier::activated);
        emit service.ActionInvoked(999, QStringLiteral("default"));
        emit service.ActionInvoked(43, QStringLiteral("default"));
        QTRY_COMPARE(activated.size(), 1);
        QTest::qWait(100);
        QCOMPARE(activated.size(), 1);

        bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("notifications"));
    }

    // With no notification service the model goes on as before and nothing waits.
    void absentServiceChangesNothing() {
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(
            QStringLiteral("org.freedesktop.Notifications")));
        kesto::testing::TemporaryDirectory temporary;
        test::ModelFixture fixture(temporary.path(), true, true);
        ui::DesktopNotifier notifier;
        ui::ConnectionNotices notices(*fixture.model, notifier);
        fixture.reachReady();
        fixture.vault->preset(pausedFor(*fixture.vault->stored(), "SIGNING_PAUSED"));
        QElapsedTimer clock;
        clock.start();
        refreshed(*fixture.model);
        QVERIFY(clock.elapsed() < 5000);
        QCOMPARE(fixture.model->step(), Step::ready);
        QVERIFY(fixture.model->noticeError());
        QVERIFY(fixture.model->connection()->paused);
    }

    // A panel that starts after the application: its watcher is noticed when it appears.
    void lateTrayHost() {
        ui::TrayHost host;
        QSignalSpy appeared(&host, &ui::TrayHost::appeared);
        QVERIFY(!host.mayBePresent());

        auto bus = serviceBus(QStringLiteral("watcher"));
        FakeWatcher watcher;
        // Answers the host's blocking questions from a thread of its own.
        OwnThread thread(watcher);
        publish(bus, watcher, QStringLiteral("org.kde.StatusNotifierWatcher"),
                QStringLiteral("/StatusNotifierWatcher"));
        // A watcher without a panel yet is no tray.
        QTest::qWait(300);
        QCOMPARE(appeared.size(), 0);
        QVERIFY(!host.mayBePresent());

        watcher.host = true;
        emit watcher.StatusNotifierHostRegistered();
        QTRY_COMPARE(appeared.size(), 1);
        QVERIFY(host.mayBePresent());
        bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        QDBusConnection::disconnectFromBus(QStringLiteral("watcher"));
    }

    // A watcher that comes with its panel already registered.
    void watcherWithItsHost() {
        ui::TrayHost host;
        QSignalSpy appeared(&host, &ui::TrayHost::appeared);
        auto bus = serviceBus(QStringLiteral("watcher2"));
        FakeWatcher watcher;
        OwnThread thread(watcher);
        watcher.host = true;
        publish(bus, watcher, QStringLiteral("org.kde.StatusNotifierWatcher"),
                QStringLiteral("/StatusNotifierWatcher"));
        QTRY_VERIFY(appeared.size() >= 1);
        QVERIFY(host.mayBePresent());
        bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        QDBusConnection::disconnectFromBus(QStringLiteral("watcher2"));
    }
};

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    DesktopTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "desktop_test.moc"
