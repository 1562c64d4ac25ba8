#include <optional>

#include <QObject>
#include <QTest>

#include "ui/desktop/desktop_presence.hpp"

using kesto::ui::DesktopPresence;

namespace {

// A tray as the real one behaves: the icon comes only once a host shows it, perhaps long after
// the program started or never, and a panel that goes away takes the icon without a word.
class FakeTray : public QObject {
    Q_OBJECT
public:
    [[nodiscard]] bool shown() const { return shown_; }
    void appear() {
        shown_ = true;
        emit shownChanged();
    }
    void vanish() { shown_ = false; }

signals:
    void shownChanged();

private:
    bool shown_ = false;
};

// The rest of the program, recording what the rules did.
struct FakeDesktop : DesktopPresence::Desktop {
    FakeTray tray;
    bool visible = false;
    bool connection = false;
    bool locked = false;
    bool quittingNow = false;
    std::optional<bool> windowTrayShown;
    int broughtForward = 0;
    int quits = 0;
    int told = 0;

    bool trayShown() const override { return tray.shown(); }
    bool windowVisible() const override { return visible; }
    bool hasConnection() const override { return connection; }
    bool storeLocked() const override { return locked; }
    bool quitting() const override { return quittingNow; }
    void setWindowTrayShown(bool shown) override { windowTrayShown = shown; }
    void bringWindowForward() override {
        ++broughtForward;
        visible = true;
    }
    void quit() override { ++quits; }
    void tellSigningGoesOn() override { ++told; }
};

// Long enough that the event loop turns many times before it ends.
constexpr int trayWaitMs = 300;

struct Presence {
    FakeDesktop desktop;
    DesktopPresence presence{desktop, trayWaitMs};
    Presence() {
        QObject::connect(&desktop.tray, &FakeTray::shownChanged, &presence,
                         &DesktopPresence::trayChanged);
    }
};

} // namespace

class DesktopPresenceTest : public QObject {
    Q_OBJECT

private slots:
    void windowStartShowsTheWindowAtOnce() {
        Presence p;
        p.presence.start(false);
        QCOMPARE(p.desktop.broughtForward, 1);
        QCOMPARE(p.desktop.windowTrayShown, std::optional<bool>(false));
    }

    // Started at login. `tray`: "start" shown from the first, "early" appears within the wait,
    // "late" only once the wait is over, "never".
    void loginStart_data() {
        QTest::addColumn<QString>("tray");
        QTest::addColumn<bool>("connection");
        QTest::addColumn<bool>("windowShown");
        QTest::newRow("tray, connection") << "start" << true << false;
        QTest::newRow("tray, nothing saved") << "start" << false << true;
        QTest::newRow("early tray, connection") << "early" << true << false;
        QTest::newRow("early tray, nothing saved") << "early" << false << true;
        QTest::newRow("late tray, connection") << "late" << true << true;
        QTest::newRow("no tray, connection") << "never" << true << true;
    }
    void loginStart() {
        QFETCH(QString, tray);
        QFETCH(bool, connection);
        QFETCH(bool, windowShown);
        Presence p;
        p.desktop.connection = connection;
        p.presence.connectionKnown();
        if (tray == "start") {
            p.desktop.tray.appear();
        }
        p.presence.start(true);
        if (tray == "early") {
            QTest::qWait(trayWaitMs / 10);
            p.desktop.tray.appear();
        }
        if (windowShown && tray != "start" && tray != "early") {
            // The window stands in for the tray only once the wait is over.
            QCOMPARE(p.desktop.broughtForward, 0);
        }
        QTest::qWait(trayWaitMs * 2);
        if (tray == "late") {
            p.desktop.tray.appear();
            QTest::qWait(trayWaitMs / 10);
        }
        // Decided once: a tray that comes after the decision neither hides nor shows again.
        QCOMPARE(p.desktop.broughtForward, windowShown ? 1 : 0);
        QCOMPARE(p.desktop.windowTrayShown, std::optional<bool>(tray != "never"));
    }

    // What is decided at login waits for the saved connection to be read.
    void loginStartWaitsForTheConnection() {
        Presence p;
        p.desktop.tray.appear();
        p.presence.start(true);
        QTest::qWait(trayWaitMs * 2);
        QCOMPARE(p.desktop.broughtForward, 0);
        p.presence.connectionKnown();
        QCOMPARE(p.desktop.broughtForward, 1);
        p.presence.connectionKnown();
        QCOMPARE(p.desktop.broughtForward, 1);
    }

    // Closing the window. "vanished": the panel went away, silently, as a real one does.
    void closing_data() {
        QTest::addColumn<QString>("tray");
        QTest::addColumn<bool>("connection");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("quitting");
        QTest::addColumn<int>("quits");
        QTest::addColumn<int>("told");
        QTest::newRow("tray") << "shown" << false << false << false << 0 << 0;
        QTest::newRow("no tray, nothing saved") << "never" << false << false << false << 1 << 0;
        QTest::newRow("vanished tray, nothing saved")
            << "vanished" << false << false << false << 1 << 0;
        QTest::newRow("no tray, connection") << "never" << true << false << false << 0 << 1;
        QTest::newRow("vanished tray, connection")
            << "vanished" << true << false << false << 0 << 1;
        QTest::newRow("no tray, locked store") << "never" << false << true << false << 0 << 1;
        QTest::newRow("no tray, quitting") << "never" << true << false << true << 0 << 0;
    }
    void closing() {
        QFETCH(QString, tray);
        QFETCH(bool, connection);
        QFETCH(bool, locked);
        QFETCH(bool, quitting);
        QFETCH(int, quits);
        QFETCH(int, told);
        Presence p;
        if (tray != "never") {
            p.desktop.tray.appear();
        }
        if (tray == "vanished") {
            p.desktop.tray.vanish();
        }
        p.desktop.connection = connection;
        p.desktop.locked = locked;
        p.desktop.quittingNow = quitting;
        p.presence.windowClosed();
        // Decided on the event loop and only once the connection is known.
        QTest::qWait(10);
        QCOMPARE(p.desktop.quits + p.desktop.told, 0);
        p.presence.connectionKnown();
        QCOMPARE(p.desktop.quits, quits);
        QCOMPARE(p.desktop.told, told);
    }

    // A window shown again before the close was decided stays, and nothing is said.
    void closingAWindowShownAgain() {
        Presence p;
        p.presence.connectionKnown();
        p.presence.windowClosed();
        p.desktop.visible = true;
        QTest::qWait(10);
        QCOMPARE(p.desktop.quits + p.desktop.told, 0);
    }
};

QTEST_MAIN(DesktopPresenceTest)
#include "desktop_presence_test.moc"
