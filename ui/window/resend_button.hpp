#pragma once

#include <functional>

#include <QPushButton>
#include <QTimer>

#include "core/date.hpp"

namespace kesto::ui {

// "Отправить СМС ещё раз", or a disabled countdown until the model's `retryAt`, evaluated
// once a second while shown.
class ResendButton : public QPushButton {
    Q_OBJECT
public:
    using Clock = std::function<Date()>;

    ResendButton(std::function<Date()> retryAt, Clock now, QWidget* parent = nullptr);

    // Seconds until `retryAt`, rounded up.
    [[nodiscard]] static qint64 remainingSeconds(Date retryAt, Date now);

    void refresh(bool busy);

signals:
    void resendRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::function<Date()> retryAt_;
    Clock now_;
    QTimer ticks_;
    bool busy_ = false;
};

} // namespace kesto::ui
