#pragma once

#include <functional>
#include <vector>

#include <QObject>

namespace kesto::ui {

// How the program stays within the user's reach: through the tray icon where the desktop shows
// one, through the window where it does not.
// - No tray: the window knows, and closing it ends the program when there is nothing to sign
//   and nothing to hold the lock for; otherwise the user is told that signing goes on.
// - Started at login: the window stays hidden while there is a connection to sign with and a
//   tray to come back through; a tray that starts after the program is waited for a while.
// - Closing and the start at login are decided only once the saved connection is known.
class DesktopPresence : public QObject {
    Q_OBJECT
public:
    // What the rules look at and act on: the tray, the window, the model and the platform.
    class Desktop {
    public:
        virtual ~Desktop() = default;
        [[nodiscard]] virtual bool trayShown() const = 0;
        [[nodiscard]] virtual bool windowVisible() const = 0;
        [[nodiscard]] virtual bool hasConnection() const = 0;
        // A locked store may hold a connection: the program keeps the lock for it.
        [[nodiscard]] virtual bool storeLocked() const = 0;
        [[nodiscard]] virtual bool quitting() const = 0;
        virtual void setWindowTrayShown(bool shown) = 0;
        virtual void bringWindowForward() = 0;
        virtual void quit() = 0;
        virtual void tellSigningGoesOn() = 0;
    };

    // `trayWaitMs`: how long a start at login waits for a tray before the window shows.
    DesktopPresence(Desktop& desktop, int trayWaitMs, QObject* parent = nullptr);

    // Shows the window, or at login decides whether it is needed.
    void start(bool atLogin);
    // The saved connection has been read: what waited for it is decided now.
    void connectionKnown();

    // The tray icon appeared (or went).
    void trayChanged();
    // The window was closed; decided once it is hidden.
    void windowClosed();

private:
    void whenKnown(std::function<void()> then);
    void decideAtLogin();

    Desktop& desktop_;
    int trayWaitMs_;
    bool known_ = false;
    std::vector<std::function<void()>> afterKnown_;
    bool waitingForTray_ = false;
};

} // namespace kesto::ui
