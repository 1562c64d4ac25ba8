#pragma once

#include <optional>

#include <QString>

#include "app/step.hpp"
#include "core/date.hpp"

namespace kesto {
class AppModel;
}

namespace kesto::ui {

// The primary button's label on a step.
[[nodiscard]] QString primaryTitle(Step step);

// Whether the primary button is disabled now; the phone step depends on the clock as well.
[[nodiscard]] bool primaryDisabled(const AppModel& model, Date now);

// Where "Назад" leads from a step, or nothing when the step has no Back button.
[[nodiscard]] std::optional<Step> backTarget(Step step);

} // namespace kesto::ui
