#include "ui/desktop/status_icon.hpp"

#include "ui/window/app_icon.hpp"

namespace kesto::ui {

// A monochrome template image: the menu bar draws it in its own colour, light or dark, as it
// does every system item. Points of the menu bar's 22-point height, at 1x and 2x.
StatusIconStyle statusIconStyle() {
    QIcon icon = renderedIcon(QStringLiteral(":/kesto/kesto-menubar.svg"), {18, 36});
    icon.setIsMask(true);
    return {icon, false};
}

} // namespace kesto::ui
