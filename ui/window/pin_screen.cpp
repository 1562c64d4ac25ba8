/*
 * Connects the PIN field and two check boxes to the model. Input goes straight to the model's
 * setters, and refresh() puts the model's values back into the widgets. Whether the PIN is
 * readable is also model state: the check box only sets it, and the field takes it up on the next
 * refresh().
 */
#include "ui/window/pin_screen.hpp"

#include <QCheckBox>

#include "app/app_model.hpp"
#include "core/platform_text.hpp"
#include "ui/window/pin_field.hpp"
#include "ui/window/view_text.hpp"

namespace kesto::ui {

PinScreen::PinScreen(AppModel& model, QWidget* parent) : StepScreen(model, parent) {
    setObjectName(QStringLiteral("pinScreen"));
    const auto& words = platformText();
    rows_->addWidget(makeText(QStringLiteral("PIN-код токена"), TextStyle::Label, false, this));

    field_ = new PinField({[this] { return qtext(model_.pin()); },
                           [this](const QString& pin) { model_.setPin(pin.toStdString()); }},
                          this);
    rows_->addWidget(field_);

    showPin_ = new QCheckBox(QStringLiteral("Показать PIN"), this);
    showPin_->setObjectName(QStringLiteral("showPin"));
    // toggled also fires when refresh() changes the box through setChecked. The setter is then
    // called with the value the model already holds; the same goes for the start-at-login box
    // below.
    connect(showPin_, &QCheckBox::toggled, this, [this](bool on) { model_.setShowPin(on); });
    rows_->addWidget(showPin_);

    rows_->addWidget(makeText(qtext(words.pinNote), TextStyle::Callout, true, this));

    autoStart_ = new QCheckBox(qtext(words.autoStartToggle), this);
    autoStart_->setObjectName(QStringLiteral("autoStart"));
    connect(autoStart_, &QCheckBox::toggled, this, [this](bool on) { model_.setAutoStart(on); });
    rows_->addWidget(autoStart_);
}

void PinScreen::refresh() {
    // The busy state disables only the field; both check boxes stay usable.
    field_->refresh(model_.showPin(), model_.busy());
    showPin_->setChecked(model_.showPin());
    autoStart_->setChecked(model_.autoStart());
}

void PinScreen::entered() {
    field_->setFocus(Qt::OtherFocusReason);
}

} // namespace kesto::ui
