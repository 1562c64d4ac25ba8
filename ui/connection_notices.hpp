#pragma once

#include <string>

#include <QObject>

namespace kesto {
class AppModel;
}

namespace kesto::ui {

class DesktopNotifier;

// Tells the user through desktop notifications when background signing stops (paused, with
// its reason, or the computer disconnected by the service) and when it runs again after a
// new pairing: once per change of that state, however often the model re-reads it.
class ConnectionNotices : public QObject {
    Q_OBJECT
public:
    ConnectionNotices(AppModel& model, DesktopNotifier& notifier, QObject* parent = nullptr);

private:
    enum class Signing { none, pending, active, paused, revoked };

    void observe();

    AppModel& model_;
    DesktopNotifier& notifier_;
    Signing last_ = Signing::none;
    std::string lastReason_;
    // Signing stopped and has not run since.
    bool lost_ = false;
};

} // namespace kesto::ui
