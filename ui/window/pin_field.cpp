/*
 * Edits a PIN that lives behind the binding: typing writes each change out, and refresh() brings
 * in the stored value, the echo mode and the enabled state. Since setText does not emit
 * textEdited, refreshing never writes back.
 */
#include "ui/window/pin_field.hpp"

#include "ui/window/light_style.hpp"

namespace kesto::ui {

PinField::PinField(Binding binding, QWidget* parent)
    : QLineEdit(parent), binding_(std::move(binding)) {
    setObjectName(QStringLiteral("pinField"));
    setAccessibleName(QStringLiteral("PIN"));
    setPlaceholderText(QStringLiteral("PIN"));
    setMinimumHeight(scaled(34));
    setTextMargins(6, 0, 6, 0);
    setEchoMode(QLineEdit::Password);
    // Keeps input methods from remembering or predicting what is typed.
    setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhHiddenText);
    connect(this, &QLineEdit::textEdited, this,
            [this](const QString& typed) { binding_.write(typed); });
}

void PinField::refresh(bool showPin, bool busy) {
    const auto mode = showPin ? QLineEdit::Normal : QLineEdit::Password;
    if (echoMode() != mode) {
        setEchoMode(mode);
    }
    const QString pin = binding_.read();
    // Skipping an equal text keeps the cursor where the user left it, for instance in the middle
    // of the PIN.
    if (text() != pin) {
        setText(pin);
    }
    setEnabled(!busy);
}

} // namespace kesto::ui
