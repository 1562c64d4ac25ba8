#include "ui/status_icon.hpp"

#include "ui/app_icon.hpp"

namespace kesto::ui {

// The application's own coloured icon, as trays show beside other programs' icons.
StatusIconStyle statusIconStyle() {
    return {appIcon(), true};
}

} // namespace kesto::ui
