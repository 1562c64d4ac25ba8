#include "ui/desktop/status_icon.hpp"

#include "ui/window/app_icon.hpp"

namespace kesto::ui {

// The application's own coloured icon, as trays show beside other programs' icons.
StatusIconStyle statusIconStyle() {
    return {appIcon(), true};
}

} // namespace kesto::ui
