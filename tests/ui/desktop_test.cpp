// Notifications and the tray host against stand-ins of the desktop's services on a private
// session bus (the test runs under dbus-run-session).
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTest>

#include "app/ready_title.hpp"
#include "core/failure.hpp"
#include "core/platform_text.hpp"
#include "tests/support/model_fixture.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/ui/fake_notifications.hpp"
#include "ui/desktop/connection_notices.hpp"
#include "ui/desktop/desktop_notifier.hpp"
#include "ui/desktop/tray_host.hpp"
#include "ui/desktop/waiting_notices.hpp"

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

// Everything `publish` did, undone before the object goes.
void unpublish(const QString& connection, const QString& service, const QString& path) {
    QDBusConnection bus(connection);
    bus.unregisterObject(path);
    bus.unregisterService(service);
    QDBusConnection::disconnectFromBus(connection);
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
        test::spinUntil([&] { return !model.busy(); });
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

        unpublish(QStringLiteral("notifications"), QStringLiteral("org.freedesktop.Notifications"),
                  QStringLiteral("/org/freedesktop/Notifications"));
    }

    // What is told, and how often: a status read that fails between two that report the
    // service's pause, the saved item removed from outside (a logout is not), and the window
    // closed without a tray, paused or signing, twice.
    void noticesOfTheConnectionsEnds() {
        auto bus = serviceBus(QStringLiteral("notifications"));
        test::FakeNotifications service;
        publish(bus, service, QStringLiteral("org.freedesktop.Notifications"),
                QStringLiteral("/org/freedesktop/Notifications"));
        const auto summaries = [&service] {
            QStringList all;
            for (const auto& shown : service.shown) {
                all << shown.summary;
            }
            return all;
        };
        kesto::testing::TemporaryDirectory temporary;
        {
            test::ModelFixture fixture(temporary.path());
            const Connection connection = test::testConnection();
            fixture.vault->preset(connection);
            auto paused = test::deviceStatusReply(connection);
            paused["paused"] = true;
            const auto failed = test::Reply::fail(SignerFailure("KESTO_NETWORK"));
            fixture.api->script("device_status",
                                {test::Reply::ok(test::deviceStatusReply(connection)),
                                 test::Reply::ok(paused), failed, test::Reply::ok(paused), failed,
                                 test::Reply::ok(paused), test::Reply::ok(paused)});
            ui::DesktopNotifier notifier;
            ui::ConnectionNotices notices(*fixture.model, notifier);
            fixture.reachReady();
            for (int k = 0; k < 5; ++k) {
                refreshed(*fixture.model);
            }
            notices.windowClosed();
            notices.windowClosed();
            QTRY_COMPARE(service.shown.size(), std::size_t(2));
            QCOMPARE(summaries(), QStringList({QStringLiteral("KESTO: подписание приостановлено"),
                                               QStringLiteral("KESTO работает в фоне")}));
            QVERIFY(service.shown[1].body.startsWith(
                QStringLiteral("Окно закрыто. Подписание не идёт")));
            QVERIFY(!service.shown[1].body.contains(QStringLiteral("меню приложений; там же")));

            fixture.vault->preset(std::nullopt);
            refreshed(*fixture.model);
            QTRY_COMPARE(service.shown.size(), std::size_t(3));
            QCOMPARE(service.shown[2].summary, QStringLiteral("KESTO: подключение удалено"));
        }
        service.shown.clear();
        {
            // Signing, closed once; then logged out: the user's own doing is not announced.
            test::ModelFixture fixture(temporary.path(), true, true);
            ui::DesktopNotifier notifier;
            ui::ConnectionNotices notices(*fixture.model, notifier);
            fixture.reachReady();
            notices.windowClosed();
            fixture.api->script("disconnect", {test::Reply::ok()});
            fixture.model->logout();
            test::spinUntil([&] { return !fixture.model->connection(); });
            QTest::qWait(100);
            QCOMPARE(summaries(),
                     QStringList({QStringLiteral("KESTO продолжает подписывать в фоне")}));
        }
        unpublish(QStringLiteral("notifications"), QStringLiteral("org.freedesktop.Notifications"),
                  QStringLiteral("/org/freedesktop/Notifications"));
    }

    // An outage shorter than the delay is only shown; a longer one is told once.
    void outageToldOnceWhenItLasts() {
        auto bus = serviceBus(QStringLiteral("notifications"));
        test::FakeNotifications service;
        publish(bus, service, QStringLiteral("org.freedesktop.Notifications"),
                QStringLiteral("/org/freedesktop/Notifications"));
        kesto::testing::TemporaryDirectory temporary;
        test::ModelFixture fixture(temporary.path(), true, true);
        ui::DesktopNotifier notifier;
        ui::WaitingNotices notices(*fixture.model, notifier, std::chrono::seconds(2));
        fixture.reachReady();
        const auto saved = *fixture.vault->stored();
        const auto online = test::Reply::ok({{"id", saved.id.lower()},
                                             {"name", "Рабочий"},
                                             {"thumbprint", saved.certificate.thumbprint},
                                             {"online", true},
                                             {"paused", false}});
        const auto unreachable = test::Reply::fail(SignerFailure("KESTO_NETWORK"));

        fixture.api->rescript("device_status", {unreachable, online});
        refreshed(*fixture.model);
        QCOMPARE(fixture.model->readyTitle(), std::string(waitingForNetwork));
        QVERIFY(!fixture.model->noticeError());
        refreshed(*fixture.model);
        QCOMPARE(fixture.model->readyTitle(), std::string(platformText().connectedTitle));
        QTest::qWait(2500);
        QCOMPARE(service.shown.size(), std::size_t(0));

        fixture.api->rescript("device_status",
                              {unreachable, test::Reply::fail(SignerFailure("KESTO_TIMEOUT"))});
        refreshed(*fixture.model);
        QTRY_COMPARE_WITH_TIMEOUT(service.shown.size(), std::size_t(1), 10000);
        refreshed(*fixture.model); // still out
        QTest::qWait(2500);
        QCOMPARE(service.shown.size(), std::size_t(1));
        QCOMPARE(service.shown[0].summary, QStringLiteral("KESTO: нет связи"));

        unpublish(QStringLiteral("notifications"), QStringLiteral("org.freedesktop.Notifications"),
                  QStringLiteral("/org/freedesktop/Notifications"));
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

        auto watcher = startWatcher(false);
        // A watcher without a panel yet is no tray.
        QTest::qWait(300);
        QCOMPARE(appeared.size(), 0);
        QVERIFY(!host.mayBePresent());

        watcher->write("host\n");
        QTRY_COMPARE(appeared.size(), 1);
        QVERIFY(host.mayBePresent());
        stopWatcher(*watcher);
    }

    // A watcher that comes with its panel already registered.
    void watcherWithItsHost() {
        ui::TrayHost host;
        QSignalSpy appeared(&host, &ui::TrayHost::appeared);
        auto watcher = startWatcher(true);
        QTRY_VERIFY(appeared.size() >= 1);
        QVERIFY(host.mayBePresent());
        stopWatcher(*watcher);
    }

private:
    // The watcher as another process on the same bus (this program, started as one), so that
    // the host's blocking questions are answered.
    static std::unique_ptr<QProcess> startWatcher(bool withHost) {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QCoreApplication::applicationFilePath(),
                       {QStringLiteral("--fake-watcher"),
                        withHost ? QStringLiteral("host") : QStringLiteral("none")});
        if (!process->waitForReadyRead(10000)) {
            throw std::runtime_error("the stand-in watcher did not start");
        }
        return process;
    }
    static void stopWatcher(QProcess& process) {
        process.closeWriteChannel();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished();
        }
    }
};

// The stand-in watcher's process: "host" on standard input registers a panel; the end of
// input ends it.
int runWatcher(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    FakeWatcher watcher;
    watcher.host = argc > 2 && std::strcmp(argv[2], "host") == 0;
    publish(QDBusConnection::sessionBus(), watcher, QStringLiteral("org.kde.StatusNotifierWatcher"),
            QStringLiteral("/StatusNotifierWatcher"));
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &watcher, [&watcher, &input] {
        char line[64];
        const auto read = ::read(0, line, sizeof line);
        if (read <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        watcher.host = true;
        emit watcher.StatusNotifierHostRegistered();
    });
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--fake-watcher") == 0) {
        return runWatcher(argc, argv);
    }
    QApplication application(argc, argv);
    DesktopTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "desktop_test.moc"
