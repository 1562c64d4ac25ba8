#include "ui/connection_notices.hpp"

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
    if (!connection) {
        now = Signing::none;
    } else if (connection->enrollment) {
        now = Signing::pending;
    } else if (connection->paused && connection->pauseReason) {
        // Logging out pauses with no reason of its own: that stop is the user's, told nothing.
        reason = *connection->pauseReason;
    } else if (status && status->paused) {
        reason = "SIGNING_PAUSED";
    }
    if (!reason.empty()) {
        now = reason == "CONNECTION_REVOKED" ? Signing::revoked : Signing::paused;
    }
    if (now == last_ && reason == lastReason_) {
        return;
    }
    const Signing before = last_;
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
    case Signing::pending:
        break;
    }
}

} // namespace kesto::ui
