#pragma once

#include <initializer_list>

#include <QIcon>
#include <QString>

namespace kesto::ui {

// The application's own icon (window and tray), drawn from its SVG at the usual sizes.
[[nodiscard]] QIcon appIcon();

// An SVG resource drawn into square pixmaps of the given sizes.
[[nodiscard]] QIcon renderedIcon(const QString& resource, std::initializer_list<int> sizes);

} // namespace kesto::ui
