#include "ui/ready_screen.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include "agent/computer_name.hpp"
#include "app/app_model.hpp"
#include "core/phone.hpp"
#include "core/platform_text.hpp"
#include "ui/view_text.hpp"
#include "ui/wrap_layout.hpp"

namespace kesto::ui {
namespace {

// A phone number as the phone field shows it; any other label as it is.
QString accountText(const std::string& label) {
    const auto digits = phoneDigits(label);
    if (digits.size() == 10 && digits.size() + 1 >= label.size()) {
        return qtext(maskedPhone(digits));
    }
    return qtext(label);
}

} // namespace

ReadyScreen::ReadyScreen(AppModel& model, QWidget* parent) : StepScreen(model, parent) {
    setObjectName(QStringLiteral("readyScreen"));
    const auto& words = platformText();
    computerName_ = qtext(computerName().value_or(std::string(words.deviceNameFallback)));

    QWidget* card = makeCard(20, this);
    card->setObjectName(QStringLiteral("readyCard"));
    auto* stateRow = new QWidget(card);
    auto* stateLayout = new QHBoxLayout(stateRow);
    stateLayout->setContentsMargins(0, 0, 0, 0);
    stateLayout->setSpacing(8);
    stateIcon_ = new QLabel(stateRow);
    state_ = makeText({}, TextStyle::Headline, false, stateRow);
    state_->setObjectName(QStringLiteral("readyTitle"));
    stateLayout->addWidget(stateIcon_);
    stateLayout->addWidget(state_, 1);
    card->layout()->addWidget(stateRow);
    computer_ = makeText({}, TextStyle::Body, false, card);
    computer_->setObjectName(QStringLiteral("computerName"));
    account_ = makeText({}, TextStyle::Body, true, card);
    account_->setObjectName(QStringLiteral("accountLabel"));
    card->layout()->addWidget(computer_);
    card->layout()->addWidget(account_);
    rows_->addWidget(card);

    hint_ = makeText(qtext(words.readyHint), TextStyle::Body, false, this);
    hint_->setObjectName(QStringLiteral("readyHint"));
    rows_->addWidget(hint_);

    refresh_ = new QPushButton(this);
    refresh_->setObjectName(QStringLiteral("refreshOrResume"));
    connect(refresh_, &QPushButton::clicked, this, [this] { model_.refreshOrResume(); });
    // Both buttons on one row while they fit; a larger font wraps them.
    auto* actions = new QWidget(this);
    actions->setObjectName(QStringLiteral("readyActions"));
    auto* actionsLayout = new WrapLayout(actions, 16, 10);
    actionsLayout->addWidget(refresh_);

    logout_ = new QPushButton(QStringLiteral("Выйти из аккаунта"), actions);
    logout_->setObjectName(QStringLiteral("logoutButton"));
    connect(logout_, &QPushButton::clicked, this, &ReadyScreen::logoutRequested);
    actionsLayout->addWidget(logout_);
    rows_->addWidget(actions);
}

void ReadyScreen::setTrayShown(bool shown) {
    const QString hint = qtext(platformText().readyHint);
    hint_->setText(shown ? hint
                         : hint + QStringLiteral(" Значка в области уведомлений нет: окно снова "
                                                 "открывается из "
                                                 "меню приложений."));
}

void ReadyScreen::refresh() {
    const auto& connection = model_.connection();
    const auto& status = model_.status();
    const bool online = status && status->online;
    const bool paused = (connection && connection->paused) || (status && status->paused);
    state_->setText(qtext(model_.readyTitle()));
    // The check only while signing really goes on.
    const auto mark = model_.storeLocked() ? QStyle::SP_MessageBoxWarning
                      : paused             ? QStyle::SP_MediaPause
                      : online             ? QStyle::SP_DialogApplyButton
                                           : QStyle::SP_ComputerIcon;
    stateIcon_->setPixmap(style()->standardIcon(mark).pixmap(20, 20));
    computer_->setVisible(connection.has_value());
    account_->setVisible(connection.has_value());
    if (connection) {
        computer_->setText(computerName_);
        account_->setText(accountText(connection->accountLabel));
    }
    const bool pending = connection && connection->enrollment;
    refresh_->setText(pending ? QStringLiteral("Завершить подключение")
                              : QStringLiteral("Обновить статус"));
    refresh_->setEnabled(!model_.busy());
    logout_->setEnabled(!model_.busy());
}

} // namespace kesto::ui
