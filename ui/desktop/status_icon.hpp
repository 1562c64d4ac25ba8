#pragma once

#include <QIcon>

namespace kesto::ui {

// How the system's status area (the tray, macOS's menu bar) shows the application.
struct StatusIconStyle {
    QIcon icon;
    // Whether a click on the icon opens the window besides the menu. Qt reports a click each
    // time the menu opens on macOS, where the menu alone is what a click opens.
    bool clickOpensWindow = true;
};

[[nodiscard]] StatusIconStyle statusIconStyle();

} // namespace kesto::ui
