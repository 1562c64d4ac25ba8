#pragma once

#include <chrono>

#include <QObject>
#include <QTimer>

#include "app/signing_state.hpp"

namespace kesto {
class AppModel;
}

namespace kesto::ui {

class DesktopNotifier;

// Tells the user through one desktop notification what signing waits for: a token pulled out
// at once, an outage only once it has lasted `outageDelay` (a short one passes unnoticed).
// Once per episode, however often the model re-reads it; the window and the tray say it all
// along.
class WaitingNotices : public QObject {
    Q_OBJECT
public:
    WaitingNotices(AppModel& model, DesktopNotifier& notifier,
                   std::chrono::milliseconds outageDelay = std::chrono::minutes(3),
                   QObject* parent = nullptr);

private:
    void observe();
    void outageLasted();
    [[nodiscard]] Waiting waiting() const;

    AppModel& model_;
    DesktopNotifier& notifier_;
    QTimer outage_;
    Waiting last_ = Waiting::nothing;
};

} // namespace kesto::ui
