#include <QCoreApplication>

#include "cli/commands.hpp"
#include "cli/display.hpp"
#include "cli/model_session.hpp"
#include "cli/signal_watch.hpp"
#include "core/failure.hpp"

namespace kesto::cli {
namespace {

std::string jobLine(const JobEvent& event) {
    std::string line = formatMoment(now()) + "  ";
    if (event.job) {
        line += "задание " + event.job->lower().substr(0, 8) + ": ";
    }
    switch (event.kind) {
    case JobEvent::Kind::received:
        return line + "получено";
    case JobEvent::Kind::signatureMade:
        return line + "подписано";
    case JobEvent::Kind::signatureFailed:
        return line + "не подписано: " + messageForCode(event.reason);
    case JobEvent::Kind::delivered:
        return line + "результат передан в KESTO";
    case JobEvent::Kind::paused:
        return line + "подписание приостановлено: " + messageForCode(event.reason);
    }
    return line;
}

} // namespace

int runAgent(Terminal& terminal) {
    ModelSession session(terminal, true);
    auto& model = session.model();
    std::string lastNotice;
    const auto showNotice = [&] {
        if (model.notice() != lastNotice) {
            lastNotice = model.notice();
            if (!lastNotice.empty()) {
                terminal.notice(formatMoment(now()) + "  " + lastNotice, model.noticeError());
            }
        }
    };
    QObject::connect(&model, &AppModel::jobEvent, &model, [&](const JobEvent& event) {
        const auto line = jobLine(event);
        if (event.kind == JobEvent::Kind::signatureFailed || event.kind == JobEvent::Kind::paused) {
            terminal.error(line);
        } else {
            terminal.print(line);
        }
    });
    int status = 0;
    bool stopping = false;
    SignalWatch watch([&](int) {
        if (stopping) {
            return;
        }
        stopping = true;
        terminal.print(formatMoment(now()) + "  останавливаем подписание…");
        session.shutdown();
        QCoreApplication::exit(status);
    });

    QCoro::waitFor(model.restore());
    showNotice();
    const auto& connection = model.connection();
    if (!connection) {
        terminal.error("Компьютер не подключён. Подключите его: kesto-signer connect.");
        return 1;
    }
    if (connection->enrollment) {
        terminal.error("Подключение не завершено. Завершите его: kesto-signer connect.");
        return 1;
    }
    terminal.print(formatMoment(now()) + "  " + model.readyTitle() + ". Аккаунт " +
                   hiddenPhone(connection->accountLabel) + ", сертификат «" +
                   connection->certificate.subject + "». Остановить: Ctrl+C.");
    if (connection->paused) {
        terminal.error("Подписание приостановлено: " +
                       messageForCode(connection->pauseReason.value_or("SIGNING_PAUSED")) +
                       " Отключите компьютер (kesto-signer logout) и подключите заново.");
    }
    QObject::connect(&model, &AppModel::changed, &model, showNotice);
    if (!stopping) {
        status = QCoreApplication::exec();
    }
    terminal.print(formatMoment(now()) + "  подписание остановлено");
    return status;
}

} // namespace kesto::cli
