#pragma once

#include "ui/step_screen.hpp"

class QLabel;

namespace kesto::ui {

class PhoneField;

// The phone step: the number, a word about the missing CSP when it is missing, and why the
// code cannot be asked for yet.
class PhoneScreen : public StepScreen {
    Q_OBJECT
public:
    PhoneScreen(AppModel& model, QWidget* parent);

    void refresh() override;
    void entered() override;

private:
    PhoneField* field_;
    QWidget* cspMissing_;
    QLabel* cspLink_;
    // Why «Получить код» cannot be pressed yet, when the CSP is not the reason.
    QLabel* blocked_;
};

} // namespace kesto::ui
