#pragma once

#include <QObject>

class QSocketNotifier;

namespace kesto::ui {

// SIGTERM and SIGINT as a Qt signal on the main thread, one emission per delivery.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void received();

private:
    void drain();

    QSocketNotifier* notifier_ = nullptr;
};

} // namespace kesto::ui
