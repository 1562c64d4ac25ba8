#include "app/power_watch.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>

namespace kesto {
namespace {

const QString login1 = QStringLiteral("org.freedesktop.login1");
const QString login1Path = QStringLiteral("/org/freedesktop/login1");
const QString login1Manager = QStringLiteral("org.freedesktop.login1.Manager");
// A signature takes about a second; a login manager slower than this gets no say in it.
constexpr int inhibitTimeoutMs = 1000;

// logind's delay lock: sleep waits until the last copy of the descriptor is closed.
class DescriptorLock : public SleepLock {
public:
    explicit DescriptorLock(QDBusUnixFileDescriptor descriptor)
        : descriptor_(std::move(descriptor)) {}

private:
    QDBusUnixFileDescriptor descriptor_;
};

class LogindWatch : public QObject, public PowerWatch {
    Q_OBJECT
public:
    explicit LogindWatch(AgentHolds& holds) : holds_(holds), bus_(QDBusConnection::systemBus()) {
        if (bus_.isConnected()) {
            // The bus names its slot by signature: the one place a string-named slot is used.
            bus_.connect(login1, login1Path, login1Manager, QStringLiteral("PrepareForSleep"), this,
                         SLOT(prepareForSleep(bool)));
        }
    }

    std::unique_ptr<SleepLock> hold() noexcept override {
        // Called on the agent's thread; a connection may be used from any thread.
        try {
            if (!bus_.isConnected()) {
                return nullptr;
            }
            auto call = QDBusMessage::createMethodCall(login1, login1Path, login1Manager,
                                                       QStringLiteral("Inhibit"));
            call << QStringLiteral("sleep") << QStringLiteral("KESTO Signer")
                 << QStringLiteral("Подписывается документ") << QStringLiteral("delay");
            const auto reply = bus_.call(call, QDBus::Block, inhibitTimeoutMs);
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
                return nullptr;
            }
            auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().front());
            if (!descriptor.isValid()) {
                return nullptr;
            }
            return std::make_unique<DescriptorLock>(std::move(descriptor));
        } catch (...) {
            return nullptr;
        }
    }

private Q_SLOTS:
    void prepareForSleep(bool sleeping) {
        if (sleeping) {
            holds_.set(Hold::sleeping, true);
        } else {
            holds_.woke();
        }
    }

private:
    AgentHolds& holds_;
    QDBusConnection bus_;
};

} // namespace

std::unique_ptr<PowerWatch> watchPower(AgentHolds& holds) {
    return std::make_unique<LogindWatch>(holds);
}

} // namespace kesto

#include "power_watch_linux.moc"
