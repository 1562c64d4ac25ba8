#include "cli/model_session.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "app/app_factory.hpp"
#include "storage/private_directory.hpp"

namespace kesto::cli {

ModelSession::ModelSession(Terminal& terminal, bool takeLock, bool signInBackground)
    : terminal_(terminal), root_(supportDirectory()) {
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

void ModelSession::waitIdle(std::string_view progress) {
    if (model_->busy()) {
        QEventLoop loop;
        const std::string text(progress);
        QTimer spinner;
        QObject::connect(&spinner, &QTimer::timeout, &loop, [&] { terminal_.progress(text); });
        QObject::connect(model_.get(), &AppModel::changed, &loop, [&] {
            if (!model_->busy()) {
                loop.quit();
            }
        });
        terminal_.progress(text);
        spinner.start(120);
        if (model_->busy()) {
            loop.exec();
        }
        terminal_.endProgress();
    }
    printNotice();
}

void ModelSession::printNotice() {
    terminal_.notice(model_->notice(), model_->noticeError());
}

} // namespace kesto::cli
