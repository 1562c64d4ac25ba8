#include "ui/desktop/platform_shell.hpp"

#include <QCoreApplication>

// The desktop here sends no reopen or terminate requests of its own (a second start goes over
// the instance channel, the session's end through SIGTERM or Qt's quit event) and throttles
// no timers.
namespace kesto::ui {

void PlatformShell::prepare() {}

PlatformShell::PlatformShell(QObject* parent) : QObject(parent) {}

PlatformShell::~PlatformShell() = default;

void PlatformShell::requestTermination() {
    emit terminateRequested();
}

void PlatformShell::finishTermination(std::function<void()>) {
    QCoreApplication::exit(0);
}

void PlatformShell::activate() {}

void PlatformShell::keepAwake(bool) {}

} // namespace kesto::ui
