#include "ui/desktop/tray_host.hpp"

// The menu bar is always there to hold the item.
namespace kesto::ui {

TrayHost::TrayHost(QObject* parent) : QObject(parent) {}

bool TrayHost::mayBePresent() const {
    return true;
}

} // namespace kesto::ui
