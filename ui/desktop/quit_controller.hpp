#pragma once

#include <functional>

#include <QObject>

namespace kesto::ui {

// Every way of quitting (menu, Ctrl+Q, SIGTERM/SIGINT, the session ending) comes here. The
// first request runs the shutdown while the event loop keeps turning and then ends the
// application; a second request ends the process at once.
class QuitController : public QObject {
    Q_OBJECT
public:
    // Runs the shutdown and calls `finished` on the main thread once it is over.
    using Shutdown = std::function<void(std::function<void()> finished)>;

    // `finish` ends the application once the shutdown is over.
    QuitController(Shutdown shutdown, std::function<void()> finish, QObject* parent = nullptr);

    void request();
    [[nodiscard]] bool quitting() const noexcept { return quitting_; }

protected:
    // Catches the application's quit event (QCoreApplication::quit, the session manager).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Shutdown shutdown_;
    std::function<void()> finish_;
    bool quitting_ = false;
};

} // namespace kesto::ui
