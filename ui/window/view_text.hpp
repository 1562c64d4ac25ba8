#pragma once

#include <string_view>

#include <QLabel>
#include <QString>

#include "ui/window/light_style.hpp"

namespace kesto::ui {

[[nodiscard]] inline QString qtext(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A text of one of the named styles, in the secondary colour when `muted`.
[[nodiscard]] QLabel* makeText(const QString& text, TextStyle style, bool muted,
                               QWidget* parent = nullptr);

// An icon of the platform's style beside a text, as one row.
[[nodiscard]] QWidget* makeIconLabel(QLabel*& text, const QIcon& icon, QWidget* parent = nullptr);

// The card of the step screens: a faint blue rounded panel filling the width.
[[nodiscard]] QWidget* makeCard(int padding, QWidget* parent = nullptr);

} // namespace kesto::ui
