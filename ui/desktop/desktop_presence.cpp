#include "ui/desktop/desktop_presence.hpp"

#include <utility>

#include <QTimer>

namespace kesto::ui {

DesktopPresence::DesktopPresence(Desktop& desktop, int trayWaitMs, QObject* parent)
    : QObject(parent), desktop_(desktop), trayWaitMs_(trayWaitMs) {
    // Without a tray the window is the only way to quit, and closing it says what goes on.
    desktop_.setWindowTrayShown(desktop_.trayShown());
}

void DesktopPresence::start(bool atLogin) {
    if (!atLogin) {
        desktop_.bringWindowForward();
        return;
    }
    if (desktop_.trayShown()) {
        decideAtLogin();
        return;
    }
    // A panel that starts after the program gets a while before the window stands in for it.
    waitingForTray_ = true;
    QTimer::singleShot(trayWaitMs_, this, [this] {
        if (waitingForTray_) {
            decideAtLogin();
        }
    });
}

void DesktopPresence::connectionKnown() {
    if (known_) {
        return;
    }
    known_ = true;
    for (auto& then : std::exchange(afterKnown_, {})) {
        then();
    }
}

void DesktopPresence::trayChanged() {
    desktop_.setWindowTrayShown(desktop_.trayShown());
    if (waitingForTray_) {
        decideAtLogin();
    }
}

void DesktopPresence::windowClosed() {
    // The window is hidden only once the close has gone through the event loop.
    QTimer::singleShot(0, this, [this] {
        whenKnown([this] {
            if (desktop_.trayShown() || desktop_.quitting() || desktop_.windowVisible()) {
                return;
            }
            if (!desktop_.hasConnection() && !desktop_.storeLocked()) {
                desktop_.quit();
                return;
            }
            desktop_.tellSigningGoesOn();
        });
    });
}

void DesktopPresence::whenKnown(std::function<void()> then) {
    if (known_) {
        then();
    } else {
        afterKnown_.push_back(std::move(then));
    }
}

void DesktopPresence::decideAtLogin() {
    waitingForTray_ = false;
    whenKnown([this] {
        if (!desktop_.hasConnection() || !desktop_.trayShown()) {
            desktop_.bringWindowForward();
        }
    });
}

} // namespace kesto::ui
