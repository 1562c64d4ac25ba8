#include "ui/status_icon.hpp"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace kesto::ui {

// A monochrome template image: the menu bar draws it in its own colour, light or dark, as it
// does every system item. Points of the menu bar's 22-point height, at 1x and 2x.
StatusIconStyle statusIconStyle() {
    QSvgRenderer renderer(QStringLiteral(":/kesto/kesto-menubar.svg"));
    QIcon icon;
    for (const int size : {18, 36}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    icon.setIsMask(true);
    return {icon, false};
}

} // namespace kesto::ui
