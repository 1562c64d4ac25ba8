/*
 * Builds small widgets for the screens and hands each back for the caller to place. Texts wrap and
 * are treated as plain text, so markup in them shows literally.
 */
#include "ui/window/view_text.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QVBoxLayout>

namespace kesto::ui {

QLabel* makeText(const QString& text, TextStyle style, bool muted, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(textFont(style));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    if (muted) {
        setTextColor(*label, secondaryColor());
    }
    return label;
}

// The row is returned and its still empty text label comes back through `text`; the row is the
// label's parent, so the pointer lives only as long as the row.
QWidget* makeIconLabel(QLabel*& text, const QIcon& icon, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* image = new QLabel(row);
    image->setObjectName(QStringLiteral("icon"));
    image->setPixmap(icon.pixmap(18, 18));
    image->setAlignment(Qt::AlignTop);
    text = new QLabel(row);
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(image, 0, Qt::AlignTop);
    layout->addWidget(text, 1);
    return row;
}

QWidget* makeCard(int padding, QWidget* parent) {
    auto* card = new QFrame(parent);
    // System blue at 4 % opacity; the selector keeps the labels inside transparent.
    card->setProperty("card", true);
    // The property is set beforehand because the selector matches on it.
    card->setStyleSheet(QStringLiteral(
        "QFrame[card=\"true\"] { background-color: rgba(0, 122, 255, 10); border-radius: 12px; }"));
    // Callers add content through card->layout(), since only the card itself is returned.
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(12);
    layout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    return card;
}

} // namespace kesto::ui
