#include "ui/desktop/connection_notices.hpp"

#include <utility>

#include "app/app_model.hpp"
#include "app/signing_state.hpp"
#include "core/failure.hpp"
#include "ui/desktop/desktop_notifier.hpp"
#include "ui/window/view_text.hpp"

namespace kesto::ui {

using Kind = SigningState::Kind;

ConnectionNotices::ConnectionNotices(AppModel& model, DesktopNotifier& notifier, QObject* parent)
    : QObject(parent), model_(model), notifier_(notifier) {
    connect(&model_, &AppModel::changed, this, &ConnectionNotices::observe);
}

void ConnectionNotices::observe() {
    const auto& connection = model_.connection();
    const auto& status = model_.status();
    // The connection's own state: what the computer waits for stops nothing told here.
    const auto state = signingState(connection, status);
    // Logging out pauses with no reason of its own; the connection that disappears next was
    // removed by the user here, not from outside.
    const bool loggingOut = connection && connection->paused && !connection->pauseReason;
    Kind now = state.kind;
    std::string reason = state.reason;
    if (state.byUser) {
        // That stop is the user's: told nothing.
        now = Kind::active;
        reason.clear();
    } else if (!state.stopped() && now != Kind::none && now != Kind::enrollment) {
        if (!status && (last_ == Kind::paused || last_ == Kind::revoked)) {
            // A status read that failed says nothing about a pause the service reported before.
            return;
        }
        now = Kind::active;
    }
    if (now == last_ && reason == lastReason_) {
        loggingOut_ = loggingOut;
        return;
    }
    const Kind before = last_;
    const bool leftByLogout = std::exchange(loggingOut_, loggingOut);
    last_ = now;
    lastReason_ = reason;

    const QString openHint = QStringLiteral(" Подробности — в окне KESTO.");
    switch (now) {
    case Kind::paused:
        lost_ = true;
        notifier_.notify(QStringLiteral("KESTO: подписание приостановлено"),
                         qtext(SignerFailure(reason).errorDescription()) + openHint);
        break;
    case Kind::revoked:
        lost_ = true;
        notifier_.notify(QStringLiteral("KESTO: компьютер отключён"),
                         qtext(SignerFailure(reason).errorDescription()) +
                             QStringLiteral(" Чтобы подписывать снова, откройте KESTO и "
                                            "подключите компьютер заново."));
        break;
    case Kind::active:
        if (lost_ && before != Kind::active) {
            lost_ = false;
            notifier_.notify(QStringLiteral("KESTO: подписание возобновлено"),
                             QStringLiteral("Компьютер снова подключён и подписывает документы "
                                            "в фоне."));
        }
        break;
    case Kind::none:
        if (!leftByLogout && (before == Kind::active || before == Kind::paused)) {
            lost_ = true;
            notifier_.notify(QStringLiteral("KESTO: подключение удалено"),
                             QStringLiteral("Подключение этого компьютера удалено из хранилища "
                                            "паролей, подписание остановлено. Чтобы подписывать "
                                            "снова, откройте KESTO и подключите компьютер "
                                            "заново."));
        }
        break;
    default:
        // A pairing not yet finished: nothing has run that could stop.
        break;
    }
}

void ConnectionNotices::windowClosed() {
    const auto& connection = model_.connection();
    if (!connection || std::exchange(toldClosed_, true)) {
        return;
    }
    const QString reopen = QStringLiteral(
        " Чтобы открыть окно, запустите KESTO из меню приложений; в окне есть кнопка "
        "«Завершить работу».");
    if (last_ == Kind::paused || last_ == Kind::revoked || connection->enrollment) {
        notifier_.notify(QStringLiteral("KESTO работает в фоне"),
                         QStringLiteral("Окно закрыто. Подписание не идёт: подробности — в окне "
                                        "KESTO.") +
                             reopen);
        return;
    }
    notifier_.notify(QStringLiteral("KESTO продолжает подписывать в фоне"),
                     QStringLiteral("Окно закрыто, подписание идёт.") + reopen);
}

} // namespace kesto::ui
