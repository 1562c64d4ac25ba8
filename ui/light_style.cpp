#include "ui/light_style.hpp"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace kesto::ui {
namespace {

QColor fromUnit(double red, double green, double blue) {
    return QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green),
                            static_cast<float>(blue));
}

// The size of the system font on the desktops we follow (10 pt at 96 dpi, 13 px).
constexpr int bodyPixels = 13;
constexpr double bodyPoints = 10.0;

// The desktop's font size in points, read once before the window's own font replaces it.
double& desktopPoints() {
    static double points = 0;
    return points;
}

double desktopScale() {
    if (desktopPoints() <= 0) {
        desktopPoints() = QApplication::font().pointSizeF();
    }
    return std::max(1.0, desktopPoints() / bodyPoints);
}

} // namespace

const QColor& brandColor() {
    static const QColor color = fromUnit(0.05, 0.34, 0.98);
    return color;
}

const QColor& panelColor() {
    static const QColor color = fromUnit(0.94, 0.97, 0.98);
    return color;
}

const QColor& secondaryColor() {
    static const QColor color(0x6e, 0x6e, 0x73);
    return color;
}

const QColor& errorColor() {
    static const QColor color(0xd7, 0x1f, 0x1f);
    return color;
}

const QColor& warningColor() {
    // Dark enough for 4.5:1 against white and the panels, as small text needs.
    static const QColor color(0xa8, 0x54, 0x00);
    return color;
}

void applyLightAppearance(QApplication& application) {
    // The desktop's colour scheme must not reach the window: Fusion with its light palette.
    application.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette = application.style()->standardPalette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::AlternateBase, panelColor());
    palette.setColor(QPalette::WindowText, Qt::black);
    palette.setColor(QPalette::Text, Qt::black);
    palette.setColor(QPalette::ButtonText, Qt::black);
    palette.setColor(QPalette::PlaceholderText, QColor(0xa0, 0xa0, 0xa5));
    palette.setColor(QPalette::Highlight, brandColor());
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, brandColor());
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xa0, 0xa0, 0xa5));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0xa0, 0xa0, 0xa5));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xa0, 0xa0, 0xa5));
    application.setPalette(palette);
    (void)desktopScale();
    application.setFont(textFont(TextStyle::Body));
}

double textScale() {
    return desktopScale();
}

int scaled(int pixels) {
    return static_cast<int>(std::lround(pixels * desktopScale()));
}

QFont textFont(int pixelSize, QFont::Weight weight) {
    QFont result = QApplication::font();
    // Points, not pixels: the desktop's dpi setting applies as well.
    result.setPointSizeF(pixelSize * 72.0 / 96.0 * desktopScale());
    result.setWeight(weight);
    return result;
}

QFont textFont(TextStyle style) {
    switch (style) {
    case TextStyle::Body:
        return textFont(bodyPixels);
    case TextStyle::Callout:
        return textFont(bodyPixels - 1);
    case TextStyle::Caption:
        return textFont(bodyPixels - 2);
    case TextStyle::Headline:
        return textFont(bodyPixels + 1, QFont::DemiBold);
    case TextStyle::Title2:
        return textFont(22);
    case TextStyle::Label:
        return textFont(bodyPixels, QFont::Medium);
    }
    return textFont(bodyPixels);
}

void setTextColor(QWidget& widget, const QColor& color) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget.setPalette(palette);
}

} // namespace kesto::ui
