/*
 * Keeps a phone number as bare digits in the binding and shows it through a mask. Each edit
 * combines the stored digits with the edited text, writes the result and redraws from what the
 * binding then returns. refresh() redraws only when the visible text no longer matches the
 * binding.
 */
#include "ui/window/phone_field.hpp"

#include <algorithm>
#include <array>

#include <QKeyEvent>

#include "core/phone.hpp"
#include "ui/window/light_style.hpp"

namespace kesto::ui {
namespace {

// No digits gives an empty text rather than an empty mask, so the placeholder can show.
QString wantedText(const QString& digits) {
    return digits.isEmpty() ? QString() : QString::fromStdString(maskedPhone(digits.toStdString()));
}

} // namespace

PhoneField::PhoneField(Binding binding, QWidget* parent)
    : QLineEdit(parent), binding_(std::move(binding)) {
    setObjectName(QStringLiteral("phoneField"));
    setPlaceholderText(QStringLiteral("+7 (___) ___-__-__"));
    setFont(textFont(17));
    setMinimumHeight(scaled(38));
    setTextMargins(6, 0, 6, 0);
    setAccessibleName(QStringLiteral("Номер телефона"));
    connect(this, &QLineEdit::textEdited, this, &PhoneField::edited);
    // Calls binding_.read() during construction, so the binding must already be usable then.
    refresh();
}

int PhoneField::cursorOffset(int digitCount) {
    // Places of the ten digits in "+7 (___) ___-__-__". Three digits end at place 6, so the cursor
    // goes to 7, before the bracket; ten or more give 18, the end of the text.
    static constexpr std::array<int, 10> digitPlaces{4, 5, 6, 9, 10, 11, 13, 14, 16, 17};
    if (digitCount <= 0) {
        return 0;
    }
    return digitPlaces[static_cast<std::size_t>(std::min(digitCount, 10) - 1)] + 1;
}

void PhoneField::keyPressEvent(QKeyEvent* event) {
    // Submitted whatever the number of digits, and not passed on to the window's Return.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        emit submitted();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void PhoneField::refresh() {
    const QString digits = binding_.read();
    if (text() != wantedText(digits)) {
        render(digits);
    }
}

void PhoneField::edited(const QString& typed) {
    // The old digits are passed along because the edited text alone is the masked form, with the
    // mask's own characters and its leading 7 in it.
    binding_.write(QString::fromStdString(
        retypedPhoneDigits(binding_.read().toStdString(), typed.toStdString())));
    render(binding_.read());
}

void PhoneField::render(const QString& digits) {
    setText(wantedText(digits));
    // Setting the text moves the cursor to the end, so its place after the last digit is set
    // afterwards.
    setCursorPosition(cursorOffset(static_cast<int>(digits.size())));
}

} // namespace kesto::ui
