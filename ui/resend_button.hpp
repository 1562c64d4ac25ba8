#pragma once

#include <functional>

#include <QDateTime>
#include <QPushButton>
#include <QTimer>

namespace kesto::ui {

// "Отправить СМС ещё раз", or a disabled countdown until the model's `retryAt`, evaluated
// once a second while shown.
class ResendButton : public QPushButton {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    ResendButton(std::function<QDateTime()> retryAt, Clock now, QWidget* parent = nullptr);

    // Seconds until `retryAt`, rounded up.
    [[nodiscard]] static qint64 remainingSeconds(const QDateTime& retryAt, const QDateTime& now);

    void refresh(bool busy);

signals:
    void resendRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::function<QDateTime()> retryAt_;
    Clock now_;
    QTimer ticks_;
    bool busy_ = false;
};

} // namespace kesto::ui
