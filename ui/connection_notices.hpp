#pragma once

#include <string>

#include <QObject>

namespace kesto {
class AppModel;
}

namespace kesto::ui {

class DesktopNotifier;

// Tells the user through desktop notifications when background signing stops (paused, with
// its reason, the computer disconnected by the service, or its saved connection removed from
// outside) and when it runs again after a new pairing: once per change of that state, however
// often the model re-reads it.
class ConnectionNotices : public QObject {
    Q_OBJECT
public:
    ConnectionNotices(AppModel& model, DesktopNotifier& notifier, QObject* parent = nullptr);

    // The window was closed while KESTO stays in the background without a tray: says so, and
    // whether signing goes on, once per run.
    void windowClosed();

private:
    enum class Signing { none, pending, active, paused, revoked };

    void observe();

    AppModel& model_;
    DesktopNotifier& notifier_;
    Signing last_ = Signing::none;
    std::string lastReason_;
    // Signing stopped and has not run since.
    bool lost_ = false;
    // The connection was last seen paused by a logout.
    bool loggingOut_ = false;
    bool toldClosed_ = false;
};

} // namespace kesto::ui
