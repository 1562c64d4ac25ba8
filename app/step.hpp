#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kesto {

// The five steps of the wizard, in the order they are shown.
enum class Step { phone = 0, sms = 1, certificate = 2, pin = 3, ready = 4 };

inline constexpr std::array<Step, 5> allSteps{Step::phone, Step::sms, Step::certificate, Step::pin,
                                              Step::ready};

// The step of a raw value 0 to 4; nothing for any other value.
[[nodiscard]] std::optional<Step> stepFromRaw(int raw) noexcept;
[[nodiscard]] constexpr int raw(Step step) noexcept {
    return static_cast<int>(step);
}

// Text in the side bar's step list.
[[nodiscard]] std::string_view stepLabel(Step step) noexcept;
// Heading of the step.
[[nodiscard]] std::string_view stepTitle(Step step) noexcept;
// Line under the heading.
[[nodiscard]] std::string_view stepDescription(Step step) noexcept;

// A second-factor method ("google", "telegram", "recovery") as the user sees it named.
[[nodiscard]] std::string_view factorLabel(std::string_view method) noexcept;

} // namespace kesto
