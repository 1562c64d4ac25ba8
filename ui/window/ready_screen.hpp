#pragma once

#include "ui/window/step_screen.hpp"

class QLabel;
class QPushButton;

namespace kesto::ui {

// The ready step: the connection's state card, what to do next, and the buttons that refresh
// or finish the connection and log out.
class ReadyScreen : public StepScreen {
    Q_OBJECT
public:
    ReadyScreen(AppModel& model, QWidget* parent);

    void refresh() override;
    // Without a tray, says how the window is opened again.
    void setTrayShown(bool shown);

signals:
    // "Выйти из аккаунта": the window asks for confirmation.
    void logoutRequested();

private:
    QLabel* stateIcon_;
    QLabel* state_;
    QLabel* computer_;
    QLabel* account_;
    QLabel* hint_;
    QPushButton* refresh_;
    QPushButton* logout_;
    QString computerName_;
};

} // namespace kesto::ui
