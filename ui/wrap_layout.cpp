/*
 * Wraps items into rows with one routine, arrange(), serving both measuring and placing, so the
 * height reported for a width matches the layout applied at that width. Qt asks for
 * heightForWidth() and then calls setGeometry(). Hidden items, those whose isEmpty() is true, take
 * neither space nor spacing.
 */
#include "ui/wrap_layout.hpp"

#include <algorithm>
#include <vector>

#include <QWidget>

namespace kesto::ui {

WrapLayout::WrapLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent), horizontal_(horizontalSpacing), vertical_(verticalSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items; takeAt() unlinks each one before it is deleted and returns null once
// the list is empty, which ends the loop.
WrapLayout::~WrapLayout() {
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void WrapLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}

int WrapLayout::count() const {
    return static_cast<int>(items_.size());
}

QLayoutItem* WrapLayout::itemAt(int index) const {
    // Null past the end is how Qt's own loops over a layout know where to stop.
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* WrapLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

Qt::Orientations WrapLayout::expandingDirections() const {
    return {};
}

bool WrapLayout::hasHeightForWidth() const {
    return true;
}

int WrapLayout::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

QSize WrapLayout::minimumSize() const {
    // The widest item alone on a row.
    QSize size;
    for (const QLayoutItem* item : items_) {
        if (!item->isEmpty()) {
            size = size.expandedTo(item->minimumSize());
        }
    }
    const auto margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize WrapLayout::sizeHint() const {
    // Everything on one row.
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) {
            continue;
        }
        // The gap goes only between items: widths 40 and 30 with spacing 8 give 78.
        width += (width > 0 ? horizontal_ : 0) + item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
    }
    const auto margins = contentsMargins();
    return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

void WrapLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int WrapLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    struct Placed {
        QLayoutItem* item;
        QSize size;
        int x;
    };
    std::vector<std::vector<Placed>> rows(1);
    int x = area.x();
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) {
            continue;
        }
        // An item wider than the area is cut to its width, while its height stays free.
        const QSize size = item->sizeHint().boundedTo(QSize(area.width(), QWIDGETSIZE_MAX));
        // QRect::right() is one less than the true edge, hence the + 1. In an area 100 wide with
        // spacing 8, items of 40 and 40 sit at 0 and 48; a third of 30 would end at 126, so it
        // opens a new row.
        if (!rows.back().empty() && x + size.width() > area.right() + 1) {
            rows.emplace_back();
            x = area.x();
        }
        rows.back().push_back({item, size, x});
        x += size.width() + horizontal_;
    }
    if (!rows.back().empty()) {
        Placed& last = rows.back().back();
        // Continuing that example, the item of 30 moves from 0 to 70.
        last.x = std::max(last.x, area.right() + 1 - last.size.width());
    }
    int y = area.y();
    for (const auto& row : rows) {
        int height = 0;
        for (const Placed& placed : row) {
            height = std::max(height, placed.size.height());
        }
        if (apply) {
            // Each item centred on its row: a link beside buttons lines up with their text.
            for (const Placed& placed : row) {
                const int top = y + (height - placed.size.height()) / 2;
                placed.item->setGeometry(QRect(QPoint(placed.x, top), placed.size));
            }
        }
        // No gap follows the last row: two rows of 30 with spacing 8 use 68.
        y += height + (&row == &rows.back() ? 0 : vertical_);
    }
    // `y` started below the top margin, so the difference already includes it and only the bottom
    // one is added.
    return y - rect.y() + contentsMargins().bottom();
}

} // namespace kesto::ui
