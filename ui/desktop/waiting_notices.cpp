/*
 * Turns the model's changes into desktop notifications about what signing waits for. Each change
 * is reduced to one Waiting value and compared with the last one seen, and a new value first stops
 * the outage timer. A missing token is then announced directly, while a lost network starts the
 * timer, whose expiry reads the model again before anything is said.
 */
#include "ui/desktop/waiting_notices.hpp"

#include "app/app_model.hpp"
#include "ui/desktop/desktop_notifier.hpp"
#include "ui/window/view_text.hpp"

namespace kesto::ui {

WaitingNotices::WaitingNotices(AppModel& model, DesktopNotifier& notifier,
                               std::chrono::milliseconds outageDelay, QObject* parent)
    : QObject(parent), model_(model), notifier_(notifier) {
    outage_.setSingleShot(true);
    outage_.setInterval(outageDelay);
    connect(&outage_, &QTimer::timeout, this, &WaitingNotices::outageLasted);
    connect(&model_, &AppModel::changed, this, &WaitingNotices::observe);
}

Waiting WaitingNotices::waiting() const {
    switch (model_.signingState().kind) {
    case SigningState::Kind::noNetwork:
        return Waiting::network;
    case SigningState::Kind::tokenAbsent:
        return Waiting::token;
    default:
        return Waiting::nothing;
    }
}

void WaitingNotices::observe() {
    const auto now = waiting();
    // The same state again ends here, so repeated changes during an outage don't restart its
    // timer.
    if (now == last_) {
        return;
    }
    last_ = now;
    // With the default delay, a network that returns after two minutes stops the timer and no
    // notice appears.
    outage_.stop();
    if (now == Waiting::network) {
        outage_.start();
    } else if (now == Waiting::token) {
        notifier_.notify(QStringLiteral("KESTO: вставьте токен"),
                         qtext(model_.readyTitle()) +
                             QStringLiteral(". Подписание продолжится само, когда ключ "
                                            "снова будет доступен."));
    }
}

void WaitingNotices::outageLasted() {
    if (waiting() != Waiting::network) {
        return;
    }
    notifier_.notify(QStringLiteral("KESTO: нет связи"),
                     QStringLiteral("Компьютер уже несколько минут не может связаться с KESTO. "
                                    "Подписание продолжится само, когда сеть вернётся."));
}

} // namespace kesto::ui
