#pragma once

#include <functional>

#include "core/date.hpp"
#include "ui/window/step_screen.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kesto::ui {

class CodeBoxes;
class ResendButton;

// The SMS step: six code boxes, the second factor when the account asks for one, and the
// resend button with its countdown.
class SmsScreen : public StepScreen {
    Q_OBJECT
public:
    SmsScreen(AppModel& model, std::function<Date()> clock, QWidget* parent);

    void refresh() override;
    void entered() override;

    [[nodiscard]] CodeBoxes* codeBoxes() const { return boxes_; }

private:
    CodeBoxes* boxes_;
    QWidget* factor_;
    QComboBox* method_;
    QLineEdit* code_;
    QPushButton* telegram_;
    ResendButton* resend_;
};

} // namespace kesto::ui
