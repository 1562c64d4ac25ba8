#include "ui/desktop/quit_controller.hpp"

#include <cstdlib>

#include <QCoreApplication>
#include <QEvent>

namespace kesto::ui {

QuitController::QuitController(Shutdown shutdown, std::function<void()> finish, QObject* parent)
    : QObject(parent), shutdown_(std::move(shutdown)), finish_(std::move(finish)) {
    QCoreApplication::instance()->installEventFilter(this);
}

void QuitController::request() {
    if (quitting_) {
        // The user insists: nothing more is waited for.
        std::_Exit(0);
    }
    quitting_ = true;
    shutdown_(finish_);
}

bool QuitController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
        request();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kesto::ui
