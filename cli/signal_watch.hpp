#pragma once

#include <functional>

#include <QObject>
#include <QSocketNotifier>

namespace kesto::cli {

// SIGINT and SIGTERM delivered to the event loop: the handler only writes to a pipe, and the
// callback runs on the main thread.
class SignalWatch : public QObject {
public:
    explicit SignalWatch(std::function<void(int)> onSignal);
    ~SignalWatch() override; // puts the default handlers back

private:
    std::function<void(int)> onSignal_;
    QSocketNotifier* notifier_ = nullptr;
};

// For commands that only read from the user: SIGINT, SIGTERM, SIGHUP or SIGQUIT restores the
// terminal and ends the process with 128 + the signal.
void leaveOnSignal();

} // namespace kesto::cli
