#include "ui/app_icon.hpp"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace kesto::ui {

QIcon appIcon() {
    // Rendered here rather than through an icon-engine plugin that a desktop may lack.
    static const QIcon icon = [] {
        QSvgRenderer renderer(QStringLiteral(":/kesto/kesto.svg"));
        QIcon result;
        for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
            QPixmap pixmap(size, size);
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            renderer.render(&painter);
            painter.end();
            result.addPixmap(pixmap);
        }
        return result;
    }();
    return icon;
}

} // namespace kesto::ui
