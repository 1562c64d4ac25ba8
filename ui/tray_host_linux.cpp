#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

#include "ui/tray_host.hpp"
#include "ui/x11_tray_selection.hpp"

namespace kesto::ui {
namespace {

const QString watcherName = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");

// The watcher is there and a panel has registered with it as the host.
bool statusNotifierHost() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(watcherName).value()) {
        return false;
    }
    QDBusMessage ask = QDBusMessage::createMethodCall(
        watcherName, watcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    ask << watcherName << QStringLiteral("IsStatusNotifierHostRegistered");
    // Asked at start and when a panel appears: a watcher that hangs must not hold the window.
    const QDBusReply<QDBusVariant> answer = bus.call(ask, QDBus::Block, 1000);
    return answer.isValid() && answer.value().variant().toBool();
}

// The X11 tray, and the wait that lets a panel's own StatusNotifier host come first: a panel
// offers both, and Qt keeps the kind it found first for the whole run.
class X11Watch : public QObject {
public:
    explicit X11Watch(TrayHost& host) : QObject(&host) {
        setObjectName(QStringLiteral("x11TrayWatch"));
        grace_.setSingleShot(true);
        grace_.setInterval(1500);
        connect(&grace_, &QTimer::timeout, &host, &TrayHost::appeared);
        connect(&selection_, &X11TraySelection::claimed, this, [this, &host] {
            if (statusNotifierHost()) {
                emit host.appeared();
            } else {
                grace_.start();
            }
        });
    }

    // A tray there before the application needs no wait: nothing else is coming.
    bool present() const { return !grace_.isActive() && selection_.owned(); }

private:
    X11TraySelection selection_;
    QTimer grace_;
};

} // namespace

TrayHost::TrayHost(QObject* parent) : QObject(parent) {
    new X11Watch(*this);
    QDBusConnection bus = QDBusConnection::sessionBus();
    auto* watch =
        new QDBusServiceWatcher(watcherName, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(watch, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        if (statusNotifierHost()) {
            emit appeared();
        }
    });
    // A watcher can come before the panel that hosts the icons.
    bus.connect(watcherName, watcherPath, watcherName,
                QStringLiteral("StatusNotifierHostRegistered"), this, SIGNAL(appeared()));
}

bool TrayHost::mayBePresent() const {
    const auto* x11 = static_cast<const X11Watch*>(
        findChild<QObject*>(QStringLiteral("x11TrayWatch"), Qt::FindDirectChildrenOnly));
    return statusNotifierHost() || (x11 != nullptr && x11->present());
}

} // namespace kesto::ui
