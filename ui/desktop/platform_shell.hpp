#pragma once

#include <functional>

#include <QObject>

namespace kesto::ui {

// What the desktop asks of the running application beyond Qt's own events: bringing the
// window back when the system opens the running copy again, a terminate request that waits
// for the model's shutdown while the event loop keeps turning, the light appearance, and
// keeping the background polling from being throttled while a connection is active.
class PlatformShell : public QObject {
    Q_OBJECT
public:
    // Before the QApplication exists: the system's hooks go in under Qt's own.
    static void prepare();

    // After the QApplication exists. One per process.
    explicit PlatformShell(QObject* parent = nullptr);
    ~PlatformShell() override;
    PlatformShell(const PlatformShell&) = delete;
    PlatformShell& operator=(const PlatformShell&) = delete;

    // Asks the system to end the application, which comes back as terminateRequested.
    void requestTermination();
    // The shutdown is over: the application ends. `teardown` destroys what has to go before
    // the process does (window, tray, model and its threads). Where the system ends the process
    // itself once answered (macOS exits inside the event loop), it runs before that answer;
    // elsewhere the event loop returns and the caller's own unwinding does the same.
    void finishTermination(std::function<void()> teardown);
    // Makes the application the active one, before its window is brought forward.
    void activate();
    // While true, the system does not throttle the application's timers.
    void keepAwake(bool active);

signals:
    void reopenRequested();
    void terminateRequested();
};

} // namespace kesto::ui
