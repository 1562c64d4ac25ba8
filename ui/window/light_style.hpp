#pragma once

#include <QColor>
#include <QFont>

class QApplication;
class QWidget;

namespace kesto::ui {

// Accent of the whole window and the current step in the side bar.
const QColor& brandColor();
// Background of the side bar and the footer.
const QColor& panelColor();
// Muted texts.
const QColor& secondaryColor();
const QColor& errorColor();
const QColor& warningColor();

// Qt's own Fusion style with a light palette, whatever the desktop's theme says.
void applyLightAppearance(QApplication& application);

// Named text styles. Sizes are given in pixels of a desktop whose font is 10 pt at 96 dpi
// and scale with the desktop's own font (and its dpi), never below that.
enum class TextStyle { Body, Callout, Caption, Headline, Title2, Label };
[[nodiscard]] QFont textFont(TextStyle style);
[[nodiscard]] QFont textFont(int pixelSize, QFont::Weight weight = QFont::Normal);
// How much the desktop's font is larger than 10 pt: sizes that hold text grow with it.
[[nodiscard]] double textScale();
[[nodiscard]] int scaled(int pixels);

// Sets the widget's text colour through its palette.
void setTextColor(QWidget& widget, const QColor& color);

} // namespace kesto::ui
