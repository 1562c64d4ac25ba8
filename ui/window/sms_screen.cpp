/*
 * Gathers what the model needs to verify a login: the SMS digits and, if the model lists any
 * factor methods, a method and its code. The constructor wires each input to a model setter, and
 * refresh() copies the model back into the widgets, which is also when the second-factor group
 * appears or disappears. Only the Telegram and resend buttons start requests from here; submitting
 * the code itself is not wired in this screen.
 */
#include "ui/window/sms_screen.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/app_model.hpp"
#include "ui/window/code_boxes.hpp"
#include "ui/window/picker.hpp"
#include "ui/window/resend_button.hpp"
#include "ui/window/view_text.hpp"

namespace kesto::ui {

SmsScreen::SmsScreen(AppModel& model, std::function<Date()> clock, QWidget* parent)
    : StepScreen(model, parent) {
    setObjectName(QStringLiteral("smsScreen"));
    // The binding converts between the model's fixed array and the list used by the boxes. Both
    // lambdas go through the model on every call, so the boxes never work on a stale copy.
    boxes_ = new CodeBoxes({[this] {
                                QStringList entries;
                                for (const auto& entry : model_.otp()) {
                                    entries.append(qtext(entry));
                                }
                                return entries;
                            },
                            [this](const QStringList& entries) {
                                std::array<std::string, 6> otp;
                                for (std::size_t k = 0; k < otp.size(); ++k) {
                                    // value() gives an empty string for an index past the end, so
                                    // a short list clears the remaining entries instead of
                                    // failing. The array's size has to match CodeBoxes::count.
                                    otp[k] = entries.value(static_cast<qsizetype>(k)).toStdString();
                                }
                                model_.setOtp(std::move(otp));
                            }},
                           this);
    rows_->addWidget(boxes_);

    // The second factor is one row of the stack, its four elements 18 apart inside it.
    factor_ = new QWidget(this);
    factor_->setObjectName(QStringLiteral("secondFactor"));
    auto* factorRows = new QVBoxLayout(factor_);
    factorRows->setContentsMargins(0, 0, 0, 0);
    // The whole group sits in one widget, so refresh() can show or hide it with a single call.
    factorRows->setSpacing(18);
    factorRows->addWidget(makeText(QStringLiteral("Дополнительное подтверждение аккаунта"),
                                   TextStyle::Label, false, factor_));
    auto* picker = new QWidget(factor_);
    auto* pickerRow = new QHBoxLayout(picker);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    auto* pickerTitle = new QLabel(QStringLiteral("Способ"), picker);
    method_ = new Picker(picker);
    method_->setAccessibleName(QStringLiteral("Способ подтверждения"));
    method_->setObjectName(QStringLiteral("factorMethod"));
    pickerTitle->setBuddy(method_);
    pickerRow->addWidget(pickerTitle);
    pickerRow->addWidget(method_, 1);
    factorRows->addWidget(picker);
    // Only a user's choice emits activated; the clearing, filling and selecting in refresh()
    // leaves the model's method alone. The item's data holds the method's identifier, while its
    // text is just the label.
    connect(method_, &QComboBox::activated, this, [this](int index) {
        model_.setFactorMethod(method_->itemData(index).toString().toStdString());
    });
    code_ = new QLineEdit(factor_);
    code_->setObjectName(QStringLiteral("factorCode"));
    code_->setPlaceholderText(QStringLiteral("Дополнительный код"));
    code_->setAccessibleName(QStringLiteral("Дополнительный код"));
    code_->setEchoMode(QLineEdit::Password);
    code_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    connect(code_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setFactorCode(text.toStdString()); });
    factorRows->addWidget(code_);
    telegram_ = new QPushButton(QStringLiteral("Получить код в Telegram"), factor_);
    telegram_->setObjectName(QStringLiteral("telegramButton"));
    connect(telegram_, &QPushButton::clicked, this, [this] {
        // refresh() disables this button only while the model is busy, so whether verification is
        // possible is decided at the click. If it is not, the click does nothing.
        if (model_.canVerify()) {
            model_.verifySMS(true);
        }
    });
    factorRows->addWidget(telegram_, 0, Qt::AlignLeft);
    rows_->addWidget(factor_);

    // The retry time is read through a function, not passed as a value, because it can change
    // after this screen is built. ResendButton emits its signal only once the countdown is over,
    // so no further check is made here.
    resend_ = new ResendButton([this] { return model_.retryAt(); }, std::move(clock), this);
    connect(resend_, &ResendButton::resendRequested, this, [this] { model_.requestSMS(); });
    rows_->addWidget(resend_, 0, Qt::AlignLeft);
}

void SmsScreen::refresh() {
    const bool busy = model_.busy();
    boxes_->refresh(busy);

    const auto& methods = model_.factorMethods();
    factor_->setVisible(!methods.empty());
    // Compares count and identifiers in order and rebuilds the items only on a difference. The
    // labels need no comparison, as they are derived from the identifiers. Unequal counts skip the
    // loop, which keeps k inside the list.
    bool same = method_->count() == static_cast<int>(methods.size());
    for (int k = 0; same && k < method_->count(); ++k) {
        same = method_->itemData(k).toString() == qtext(methods[static_cast<std::size_t>(k)]);
    }
    if (!same) {
        method_->clear();
        for (const auto& method : methods) {
            method_->addItem(qtext(factorLabel(method)), qtext(method));
        }
    }
    // Needed after a rebuild too, since a combo box being filled selects its first item by itself.
    // A method that is not listed gives -1 and clears the selection.
    method_->setCurrentIndex(method_->findData(qtext(model_.factorMethod())));
    // Setting an equal text would move the cursor to the end while the user is typing.
    if (code_->text() != qtext(model_.factorCode())) {
        code_->setText(qtext(model_.factorCode()));
    }
    // Depends on the model's method, not on the picker, so a new choice shows or hides the button
    // at the next refresh().
    telegram_->setVisible(model_.factorMethod() == "telegram");
    telegram_->setEnabled(!busy);
    // Passes the busy state on; the button combines it with its own countdown and remembers it for
    // later ticks.
    resend_->refresh(busy);
}

void SmsScreen::entered() {
    // Starts at the first box even if some digits are already entered.
    boxes_->focusFirst();
}

} // namespace kesto::ui
