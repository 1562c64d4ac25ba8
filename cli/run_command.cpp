#include <cstdlib>

#include <QCoreApplication>

#include "app/termination_signals.hpp"
#include "cli/commands.hpp"
#include "cli/display.hpp"
#include "cli/model_session.hpp"
#include "core/failure.hpp"

namespace kesto::cli {
namespace {

constexpr std::string_view resumeHint =
    "Чтобы возобновить, отключите компьютер (kesto-signer logout) и подключите заново "
    "(kesto-signer connect).";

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
    ModelSession session(true, true);
    auto& model = session.model();
    std::string lastNotice;
    std::string lastTitle;
    // A pause reaches the job lines, the notice and the title; it is printed once, with what
    // to do.
    std::string pauseShown;
    const auto showPause = [&](const JobEvent& event) {
        pauseShown = messageForCode(event.reason);
        terminal.error(jobLine(event));
        terminal.print(resumeHint);
    };
    const auto showChanges = [&] {
        if (model.notice() != lastNotice) {
            lastNotice = model.notice();
            if (!lastNotice.empty() && lastNotice != pauseShown) {
                terminal.notice(formatMoment(now()) + "  " + lastNotice, model.noticeError());
            }
        }
        const bool paused = (model.connection() && model.connection()->paused) ||
                            (model.status() && model.status()->paused);
        if (model.readyTitle() != lastTitle) {
            lastTitle = model.readyTitle();
            if (!paused) {
                terminal.print(formatMoment(now()) + "  " + lastTitle);
            }
        }
    };
    QObject::connect(&model, &AppModel::jobEvent, &model, [&](const JobEvent& event) {
        const auto line = jobLine(event);
        if (event.kind == JobEvent::Kind::paused) {
            showPause(event);
        } else if (event.kind == JobEvent::Kind::signatureFailed) {
            terminal.error(line);
        } else {
            terminal.print(line);
        }
    });
    int status = 0;
    bool stopping = false;
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::received, &termination, [&](int number) {
        if (stopping) {
            // The user insists: nothing more is waited for.
            terminal.print(formatMoment(now()) + "  прервано");
            std::_Exit(128 + number);
        }
        stopping = true;
        terminal.print(formatMoment(now()) + "  останавливаем подписание…");
        session.shutdown();
        QCoreApplication::exit(status);
    });

    QCoro::waitFor(model.restore());
    const auto& connection = model.connection();
    if (!connection) {
        terminal.error("Компьютер не подключён. Подключите его: kesto-signer connect.");
        return 1;
    }
    if (connection->enrollment) {
        terminal.error("Подключение не завершено. Завершите его: kesto-signer connect.");
        return 1;
    }
    terminal.print(formatMoment(now()) + "  Фоновое подписание: аккаунт " +
                   hiddenPhone(connection->accountLabel) + ", сертификат «" +
                   connection->certificate.subject + "». Остановить: Ctrl+C.");
    if (connection->paused) {
        showPause({.kind = JobEvent::Kind::paused,
                   .reason = connection->pauseReason.value_or("SIGNING_PAUSED")});
    }
    showChanges();
    QObject::connect(&model, &AppModel::changed, &model, showChanges);
    if (!stopping) {
        status = QCoreApplication::exec();
    }
    terminal.print(formatMoment(now()) + "  подписание остановлено");
    return status;
}

} // namespace kesto::cli
