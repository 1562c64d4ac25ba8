#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>

#include "ui/tray_host.hpp"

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

} // namespace

TrayHost::TrayHost(QObject* parent) : QObject(parent) {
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
    // An X11 tray (XEmbed) is looked up afresh each time Qt is asked.
    return statusNotifierHost() ||
           QGuiApplication::platformName().compare(QStringLiteral("xcb"), Qt::CaseInsensitive) == 0;
}

} // namespace kesto::ui
