#include "ui/phone_screen.hpp"

#include <QStyle>

#include "app/app_model.hpp"
#include "app/input_rules.hpp"
#include "core/platform_text.hpp"
#include "core/settings.hpp"
#include "ui/phone_field.hpp"
#include "ui/view_text.hpp"

namespace kesto::ui {

PhoneScreen::PhoneScreen(AppModel& model, QWidget* parent) : StepScreen(model, parent) {
    setObjectName(QStringLiteral("phoneScreen"));
    const auto& words = platformText();
    rows_->addWidget(makeText(QStringLiteral("Номер телефона"), TextStyle::Label, false, this));

    field_ =
        new PhoneField({[this] { return qtext(model_.digits()); },
                        [this](const QString& digits) { model_.setDigits(digits.toStdString()); }},
                       this);
    connect(field_, &PhoneField::submitted, this, [this] {
        // Return on a number the button would not send does nothing, as the button.
        if (model_.canRequestSMS(now())) {
            model_.requestSMS();
        }
    });
    rows_->addWidget(field_);

    rows_->addWidget(makeText(QStringLiteral("На этот номер придёт код подтверждения."),
                              TextStyle::Callout, true, this));
    blocked_ = makeText({}, TextStyle::Callout, true, this);
    blocked_->setObjectName(QStringLiteral("requestBlocked"));
    rows_->addWidget(blocked_);

    QLabel* warning = nullptr;
    cspMissing_ = makeIconLabel(warning, style()->standardIcon(QStyle::SP_MessageBoxWarning), this);
    cspMissing_->setObjectName(QStringLiteral("cspMissing"));
    warning->setText(qtext(words.cspMissingLabel));
    setTextColor(*warning, warningColor());
    rows_->addWidget(cspMissing_);

    cspLink_ = new QLabel(this);
    cspLink_->setObjectName(QStringLiteral("cspLink"));
    cspLink_->setTextFormat(Qt::RichText);
    cspLink_->setText(
        QStringLiteral("<a href=\"%1\">%2</a>")
            .arg(QString::fromStdString(settings::cspDownloadAddress()).toHtmlEscaped(),
                 qtext(words.cspDownloadLink).toHtmlEscaped()));
    cspLink_->setOpenExternalLinks(true);
    cspLink_->setTextInteractionFlags(Qt::TextBrowserInteraction);
    rows_->addWidget(cspLink_, 0, Qt::AlignLeft);
}

void PhoneScreen::refresh() {
    field_->refresh();
    field_->setEnabled(!model_.busy());
    cspMissing_->setVisible(!model_.cspInstalled());
    cspLink_->setVisible(!model_.cspInstalled());
    std::optional<std::string> why;
    if (model_.cspInstalled() && !model_.busy()) {
        why = phoneRefusal(model_.digits());
        if (!why && now() < model_.retryAt()) {
            // The seconds left would stand still here; the button comes back by itself.
            why = "Новый код можно запросить через минуту после предыдущего.";
        }
    }
    if (why) {
        const QString reason = qtext(*why);
        blocked_->setText(QStringLiteral("Кнопка «Получить код» недоступна: ") +
                          reason.left(1).toLower() + reason.mid(1));
    }
    blocked_->setVisible(why.has_value());
}

void PhoneScreen::entered() {
    field_->setFocus(Qt::OtherFocusReason);
}

} // namespace kesto::ui
