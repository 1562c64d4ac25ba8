#pragma once

#include <QObject>

namespace kesto::ui {

// Whether the desktop has something to show a tray icon in, and when one turns up later (a
// panel that starts after the application). Asking Qt too early fixes its answer for the
// whole run, so Qt is asked only once a host can be there.
class TrayHost : public QObject {
    Q_OBJECT
public:
    explicit TrayHost(QObject* parent = nullptr);

    // Worth asking Qt whether the tray is available now.
    [[nodiscard]] bool mayBePresent() const;

signals:
    // A tray host appeared since: time to ask again.
    void appeared();
};

} // namespace kesto::ui
