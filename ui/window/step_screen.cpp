/*
 * Builds the empty column, set as the widget's own layout, that concrete screens fill.
 */
#include "ui/window/step_screen.hpp"

namespace kesto::ui {

StepScreen::StepScreen(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), rows_(new QVBoxLayout(this)) {
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(18);
}

} // namespace kesto::ui
