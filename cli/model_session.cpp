#include "cli/model_session.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "app/app_factory.hpp"
#include "storage/private_directory.hpp"

namespace kesto::cli {

ModelSession::ModelSession(bool takeLock, bool signInBackground) : root_(supportDirectory()) {
    if (takeLock) {
        lock_.emplace(root_);
    }
    model_ = makeAppModel(root_, AppModelOptions{.signInBackground = signInBackground});
}

ModelSession::~ModelSession() {
    shutdown();
}

void ModelSession::shutdown() {
    if (shutDown_ || !model_) {
        return;
    }
    shutDown_ = true;
    QCoro::waitFor(model_->shutdown());
}

void waitIdle(Terminal& terminal, AppModel& model, std::string_view progress) {
    if (model.busy()) {
        QEventLoop loop;
        const std::string text(progress);
        QTimer spinner;
        QObject::connect(&spinner, &QTimer::timeout, &loop, [&] { terminal.progress(text); });
        std::string told;
        QObject::connect(&model, &AppModel::changed, &loop, [&] {
            if (!model.busy()) {
                loop.quit();
            } else if (!model.notice().empty() && !model.noticeError() && model.notice() != told) {
                // Something to do meanwhile, such as answering the secret store's prompt.
                told = model.notice();
                terminal.endProgress();
                printNotice(terminal, model);
            }
        });
        terminal.progress(text);
        spinner.start(120);
        if (model.busy()) {
            loop.exec();
        }
        terminal.endProgress();
    }
    printNotice(terminal, model);
}

void printNotice(Terminal& terminal, const AppModel& model) {
    terminal.notice(model.notice(), model.noticeError());
}

} // namespace kesto::cli
