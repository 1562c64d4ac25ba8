#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSet>
#include <QVariantMap>

#include "core/settings.hpp"
#include "ui/desktop/desktop_notifier.hpp"

namespace kesto::ui {
namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

// Hears which notification was clicked; Qt D-Bus delivers signals to slots only.
class ActionListener : public QObject {
    Q_OBJECT
public:
    explicit ActionListener(DesktopNotifier& owner) : owner_(owner) {}

    QSet<uint> ours;
    uint last = 0;

public slots:
    void actionInvoked(uint id, const QString&) {
        if (ours.contains(id)) {
            emit owner_.activated();
        }
    }
    void closed(uint id, uint) { ours.remove(id); }

private:
    DesktopNotifier& owner_;
};

} // namespace

struct DesktopNotifier::Platform {
    explicit Platform(DesktopNotifier& owner) : listener(owner) {}
    ActionListener listener;
};

DesktopNotifier::DesktopNotifier(QObject* parent)
    : QObject(parent), platform_(std::make_unique<Platform>(*this)) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), &platform_->listener,
                SLOT(actionInvoked(uint, QString)));
    bus.connect(service, path, interface, QStringLiteral("NotificationClosed"),
                &platform_->listener, SLOT(closed(uint, uint)));
}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::notify(const QString& title, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    const QString application = QString::fromStdString(settings::applicationIdentifier());
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), application},
                            {QStringLiteral("urgency"), QVariant::fromValue<uchar>(1)}};
    call << QStringLiteral("KESTO") << platform_->listener.last << application << title << body
         << QStringList{QStringLiteral("default"), QStringLiteral("Открыть KESTO")} << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), &platform_->listener);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &platform_->listener,
                     [listener = &platform_->listener](QDBusPendingCallWatcher* done) {
                         const QDBusPendingReply<uint> reply = *done;
                         if (!reply.isError()) {
                             listener->last = reply.value();
                             listener->ours.insert(reply.value());
                         }
                         done->deleteLater();
                     });
}

} // namespace kesto::ui

#include "desktop_notifier_linux.moc"
