#pragma once

#include "ui/step_screen.hpp"

class QLabel;

namespace kesto::ui {

class PhoneField;

// The phone step: the number, and a word about the missing CSP when it is missing.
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
};

} // namespace kesto::ui
