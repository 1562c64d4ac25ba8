#pragma once

#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace kesto::test {

// The freedesktop notification service, recording what it is asked to show.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        QString summary;
        QString body;
        uint replaces;
        QStringList actions;
    };
    std::vector<Shown> shown;

public slots:
    uint Notify(const QString&, uint replaces, const QString&, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap&, int) {
        shown.push_back({summary, body, replaces, actions});
        return static_cast<uint>(shown.size()) + 40;
    }
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }

signals:
    void ActionInvoked(uint id, const QString& key);
};

} // namespace kesto::test
