#pragma once

#include <QMenu>
#include <QObject>

class QAction;
class QSystemTrayIcon;

namespace kesto {
class AppModel;
}

namespace kesto::ui {

class TrayHost;

// The tray item with its menu: the connection's state line, "Открыть KESTO", and
// "Завершить работу". The icon is shown only where the desktop has a tray, also one that
// turns up later; the menu exists either way.
class TrayItem : public QObject {
    Q_OBJECT
public:
    explicit TrayItem(AppModel& model, QObject* parent = nullptr);
    ~TrayItem() override;

    // Whether the desktop shows the icon.
    [[nodiscard]] bool shown() const;
    [[nodiscard]] QMenu* menu() { return &menu_; }
    [[nodiscard]] QAction* quitAction() const { return quit_; }

    void refresh();

signals:
    void openRequested();
    void quitRequested();
    // The icon appeared (a tray host that came after the application).
    void shownChanged();

private:
    void showIcon();

    AppModel& model_;
    QMenu menu_;
    QAction* state_;
    QAction* quit_;
    QSystemTrayIcon* icon_ = nullptr;
    int retries_ = 0; // looks since the host appeared
    TrayHost* host_;
};

} // namespace kesto::ui
