#pragma once

#include <QIcon>

namespace kesto::ui {

// The application's own icon (window and tray), drawn from its SVG at the usual sizes.
[[nodiscard]] QIcon appIcon();

} // namespace kesto::ui
