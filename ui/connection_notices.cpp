#include "ui/connection_notices.hpp"

#include <utility>

#include "app/app_model.hpp"
#include "core/failure.hpp"
#include "ui/desktop_notifier.hpp"
#include "ui/view_text.hpp"

namespace kesto::ui {

ConnectionNotices::ConnectionNotices(AppModel& model, DesktopNotifier& notifier, QObject* parent)
    : QObject(parent), model_(model), notifier_(notifier) {
    connect(&model_, &AppModel::changed, this, &ConnectionNotices::observe);
}

void ConnectionNotices::observe() {
    const auto& connection = model_.connection();
    const auto& status = model_.status();
    Signing now = Signing::active;
    std::string reason;
    // Logging out pauses with no reason of its own; the connection that disappears next was
    // removed by the user here, not from outside.
    const bool loggingOut = connection && connection->paused && !connection->pauseReason;
    if (!connection) {
        now = Signing::none;
    } else if (connection->enrollment) {
        now = Signing::pending;
    } else if (connection->paused && connection->pauseReason) {
        // Logging out pauses with no reason of its own: that stop is the user's, told nothing.
        reason = *connection->pauseReason;
    } else if (status && status->paused) {
        reason = "SIGNING_PAUSED";
    } else if (!status && !loggingOut && (last_ == Signing::paused || last_ == Signing::revoked)) {
        // A status read that failed says nothing about a pause the service reported before.
        return;
    }
    if (!reason.empty()) {
        now = reason == "CONNECTION_REVOKED" ? Signing::revoked : Signing::paused;
    }
    if (now == last_ && reason == lastReason_) {
        loggingOut_ = loggingOut;
        return;
    }
    const Signing before = last_;
    const bool leftByLogout = std::exchange(loggingOut_, loggingOut);
    last_ = now;
    lastReason_ = reason;

    const QString openHint = QStringLiteral(" Подробности — в окне KESTO.");
    switch (now) {
    case Signing::paused:
        lost_ = true;
        notifier_.notify(QStringLiteral("KESTO: подписание приостановлено"),
                         qtext(SignerFailure(reason).errorDescription()) + openHint);
        break;
    case Signing::revoked:
        lost_ = true;
        notifier_.notify(QStringLiteral("KESTO: компьютер отключён"),
                         qtext(SignerFailure(reason).errorDescription()) +
                             QStringLiteral(" Чтобы подписывать снова, откройте KESTO и "
                                            "подключите компьютер заново."));
        break;
    case Signing::active:
        if (lost_ && before != Signing::active) {
            lost_ = false;
            notifier_.notify(QStringLiteral("KESTO: подписание возобновлено"),
                             QStringLiteral("Компьютер снова подключён и подписывает документы "
                                            "в фоне."));
        }
        break;
    case Signing::none:
        if (!leftByLogout && (before == Signing::active || before == Signing::paused)) {
            lost_ = true;
            notifier_.notify(QStringLiteral("KESTO: подключение удалено"),
                             QStringLiteral("Подключение этого компьютера удалено из хранилища "
                                            "паролей, подписание остановлено. Чтобы подписывать "
                                            "снова, откройте KESTO и подключите компьютер "
                                            "заново."));
        }
        break;
    case Signing::pending:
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
    if (last_ == Signing::paused || last_ == Signing::revoked || connection->enrollment) {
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
