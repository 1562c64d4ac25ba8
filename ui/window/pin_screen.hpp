#pragma once

#include "ui/window/step_screen.hpp"

class QCheckBox;

namespace kesto::ui {

class PinField;

// The PIN step: the token PIN, shown or hidden, and the start-at-login choice.
class PinScreen : public StepScreen {
    Q_OBJECT
public:
    PinScreen(AppModel& model, QWidget* parent);

    void refresh() override;
    void entered() override;

private:
    PinField* field_;
    QCheckBox* showPin_;
    QCheckBox* autoStart_;
};

} // namespace kesto::ui
