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

// Named text styles: the window's sizes in pixels.
enum class TextStyle { Body, Callout, Caption, Headline, Title2, Label };
[[nodiscard]] QFont textFont(TextStyle style);
[[nodiscard]] QFont textFont(int pixelSize, QFont::Weight weight = QFont::Normal);

// Sets the widget's text colour through its palette.
void setTextColor(QWidget& widget, const QColor& color);

} // namespace kesto::ui
