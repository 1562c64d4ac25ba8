#pragma once

#include <array>
#include <csignal>

#include <QObject>

class QSocketNotifier;

namespace kesto {

// The requests to end the process (SIGINT, SIGTERM, and SIGHUP unless it was ignored when the
// process started, as under nohup) as a Qt signal on the event loop, one emission per delivery.
// One at a time; destroying it puts back the handlers it found.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Throws when the pipe the handler writes to cannot be made, or while another one lives.
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

Q_SIGNALS:
    void received(int number);

private:
    void drain();

    static constexpr std::array<int, 3> numbers_{SIGINT, SIGTERM, SIGHUP};
    std::array<struct sigaction, 3> previous_{};
    std::array<bool, 3> taken_{};
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace kesto
