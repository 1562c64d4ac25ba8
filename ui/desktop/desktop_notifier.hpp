#pragma once

#include <memory>

#include <QObject>
#include <QString>

namespace kesto::ui {

// The desktop's notifications: the freedesktop notification service on Linux, the user
// notification centre on macOS. Each notification replaces the one shown before. A service
// that is absent or fails changes nothing: the notification is simply not seen.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifier(QObject* parent = nullptr);
    ~DesktopNotifier() override;
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Returns at once; never a document, PIN or credential in `title` or `body`.
    void notify(const QString& title, const QString& body);

signals:
    // The user clicked one of this application's notifications.
    void activated();

private:
    struct Platform;
    std::unique_ptr<Platform> platform_;
};

} // namespace kesto::ui
