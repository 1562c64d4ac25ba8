#include "ui/quit_controller.hpp"

#include <cstdlib>

#include <QCoreApplication>
#include <QEvent>

namespace kesto::ui {

QuitController::QuitController(Shutdown shutdown, QObject* parent)
    : QObject(parent), shutdown_(std::move(shutdown)) {
    QCoreApplication::instance()->installEventFilter(this);
}

void QuitController::request() {
    if (quitting_) {
        // The user insists: nothing more is waited for.
        std::_Exit(0);
    }
    quitting_ = true;
    shutdown_([] { QCoreApplication::exit(0); });
}

bool QuitController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
        request();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kesto::ui
