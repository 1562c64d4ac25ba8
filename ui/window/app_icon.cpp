#include "ui/window/app_icon.hpp"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace kesto::ui {

// Rendered here rather than through an icon-engine plugin that a desktop may lack.
QIcon renderedIcon(const QString& resource, std::initializer_list<int> sizes) {
    QSvgRenderer renderer(resource);
    QIcon result;
    for (const int size : sizes) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}

QIcon appIcon() {
    static const QIcon icon =
        renderedIcon(QStringLiteral(":/kesto/kesto.svg"), {16, 22, 24, 32, 48, 64, 128, 256});
    return icon;
}

} // namespace kesto::ui
