/*
 * Offers to send again once a moment supplied by the caller has passed, and counts down until
 * then. Nothing is stored but the busy flag: each refresh asks for the moment and the clock anew,
 * so a later retry time takes effect at the next tick.
 */
#include "ui/window/resend_button.hpp"

#include <cmath>

namespace kesto::ui {

ResendButton::ResendButton(std::function<Date()> retryAt, Clock now, QWidget* parent)
    : QPushButton(parent), retryAt_(std::move(retryAt)), now_(std::move(now)) {
    setObjectName(QStringLiteral("resendButton"));
    ticks_.setInterval(1000);
    connect(&ticks_, &QTimer::timeout, this, [this] { refresh(busy_); });
    connect(this, &QPushButton::clicked, this, [this] {
        // Checked again at the click, because the enabled state may date from the last tick.
        if (remainingSeconds(retryAt_(), now_()) < 1) {
            emit resendRequested();
        }
    });
}

qint64 ResendButton::remainingSeconds(Date retryAt, Date now) {
    // Rounding up keeps the button disabled until the time is really over: 0.2 s left counts as 1,
    // and exactly 0 enables it.
    const double seconds = std::ceil((retryAt - now).count());
    // The distant past is far below any count that matters.
    return seconds < -1e9 ? qint64(-1e9) : static_cast<qint64>(seconds);
}

void ResendButton::refresh(bool busy) {
    busy_ = busy;
    const qint64 remaining = remainingSeconds(retryAt_(), now_());
    if (remaining < 1) {
        setText(QStringLiteral("Отправить СМС ещё раз"));
        setEnabled(!busy);
    } else {
        setText(QStringLiteral("Повторить через %1 с").arg(remaining));
        setEnabled(false);
    }
}

void ResendButton::showEvent(QShowEvent* event) {
    QPushButton::showEvent(event);
    // The first tick comes a second after the start, so the label is brought up to date here.
    refresh(busy_);
    ticks_.start();
}

void ResendButton::hideEvent(QHideEvent* event) {
    ticks_.stop();
    QPushButton::hideEvent(event);
}

} // namespace kesto::ui
